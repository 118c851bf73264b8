#pragma once
// The core "path" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::core {

/// Creates the core "path" plug-in.
std::unique_ptr<Plugin> make_path_plugin();

}  // namespace framework::core
