#pragma once
// The core "window" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::core {

/// Creates the core "window" plug-in.
std::unique_ptr<Plugin> make_window_plugin();

}  // namespace framework::core
