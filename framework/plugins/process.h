#pragma once
// The "process" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::plugins {

/// Creates the "process" plug-in with its default settings.
std::unique_ptr<Plugin> make_process_plugin();

}  // namespace framework::plugins
