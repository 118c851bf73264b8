#pragma once
// The "store" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::plugins {

/// Creates the "store" plug-in with its default settings.
std::unique_ptr<Plugin> make_store_plugin();

}  // namespace framework::plugins
