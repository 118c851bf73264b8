#pragma once
// The core "app" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::core {

/// Creates the core "app" plug-in.
std::unique_ptr<Plugin> make_app_plugin();

}  // namespace framework::core
