#pragma once
// The "upload" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::plugins {

/// Creates the "upload" plug-in with its default settings.
std::unique_ptr<Plugin> make_upload_plugin();

}  // namespace framework::plugins
