#pragma once
// The core "resources" plug-in: the page closes a resource id it no longer needs.

#include <memory>

#include "framework/plugin.h"

namespace framework::core {

/// Creates the core "resources" plug-in.
std::unique_ptr<Plugin> make_resources_plugin();

}  // namespace framework::core
