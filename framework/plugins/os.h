#pragma once
// The "os" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::plugins {

/// Creates the "os" plug-in with its default settings.
std::unique_ptr<Plugin> make_os_plugin();

}  // namespace framework::plugins
