#pragma once
// The "opener" plug-in.

#include <memory>
#include <string>

#include "framework/plugin.h"
#include "base/result.h"

namespace framework::plugins {

/// Creates the "opener" plug-in with its default settings.
std::unique_ptr<Plugin> make_opener_plugin();

/// Opens a URI with the desktop's default handler of its scheme or type, as `open_url` does
/// when no application is named.
base::Result<void> open_with_default_handler(const std::string& uri);

}  // namespace framework::plugins
