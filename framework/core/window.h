#pragma once
// The core "window" plug-in: queries about the application's windows and monitors (sizes and
// positions in physical pixels), and the maximize toggle of the window's title bar.

#include <memory>
#include <string>

#include "framework/plugin.h"

namespace framework::core {

/// "dark" or "light" from a GTK theme setting: the prefer-dark flag or a theme named "*-dark".
std::string theme_from_gtk_settings(bool prefer_dark, const std::string& theme_name);

/// "dark", "light" or "" (no preference) from the desktop portal's color-scheme value.
std::string theme_from_color_scheme(unsigned value);

/// Creates the core "window" plug-in.
std::unique_ptr<Plugin> make_window_plugin();

}  // namespace framework::core
