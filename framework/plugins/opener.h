#pragma once
// The "opener" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::plugins {

/// Creates the "opener" plug-in with its default settings.
std::unique_ptr<Plugin> make_opener_plugin();

}  // namespace framework::plugins
