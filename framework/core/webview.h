#pragma once
// The core "webview" plug-in: queries about the web views (labels, position inside the window and
// size in physical pixels) and the developer-tools toggle, which never opens developer tools.

#include <memory>

#include "framework/plugin.h"

namespace framework::core {

/// Creates the core "webview" plug-in.
std::unique_ptr<Plugin> make_webview_plugin();

}  // namespace framework::core
