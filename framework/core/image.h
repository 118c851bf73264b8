#pragma once
// The core "image" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::core {

/// Creates the core "image" plug-in.
std::unique_ptr<Plugin> make_image_plugin();

}  // namespace framework::core
