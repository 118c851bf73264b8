#pragma once
// The core "event" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::core {

/// Creates the core "event" plug-in.
std::unique_ptr<Plugin> make_event_plugin();

}  // namespace framework::core
