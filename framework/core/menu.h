#pragma once
// The core "menu" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::core {

/// Creates the core "menu" plug-in.
std::unique_ptr<Plugin> make_menu_plugin();

}  // namespace framework::core
