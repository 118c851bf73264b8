#pragma once
// The "fs" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::plugins {

/// Creates the "fs" plug-in with its default settings.
std::unique_ptr<Plugin> make_fs_plugin();

}  // namespace framework::plugins
