#pragma once
// The "updater" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::plugins {

/// Creates the "updater" plug-in with its default settings.
std::unique_ptr<Plugin> make_updater_plugin();

}  // namespace framework::plugins
