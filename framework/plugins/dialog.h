#pragma once
// The "dialog" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::plugins {

/// Creates the "dialog" plug-in with its default settings.
std::unique_ptr<Plugin> make_dialog_plugin();

}  // namespace framework::plugins
