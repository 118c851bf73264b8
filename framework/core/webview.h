#pragma once
// The core "webview" plug-in.

#include <memory>

#include "framework/plugin.h"

namespace framework::core {

/// Creates the core "webview" plug-in.
std::unique_ptr<Plugin> make_webview_plugin();

}  // namespace framework::core
