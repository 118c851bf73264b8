/*
 * Checks the window and webview plug-ins while no window is open, along with the functions that
 * turn desktop settings into a theme name. Commands go through the fixture's `call`, and the tests
 * compare the value or the error text of the answer. Among the refusals pinned here are a label
 * that names no window, a query meant for another platform and a command the plug-in does not
 * have.
 */
#include "framework/core/window.h"

#include <gtest/gtest.h>

#include "framework/core/webview.h"
#include "tests/framework/core/core_fixture.h"

namespace {

using core_test::CoreFixture;
using framework::Json;

TEST(WindowTheme, ReadsGtkSettingsAndThePortalColorScheme) {
  struct Case {
    bool prefer_dark;
    const char* theme;
    const char* expected;
  };
  // The preference flag alone gives dark, and so does a theme name that ends in a dark variant,
  // after `-` or `:` and in lower or upper case. "Darkish" merely starts with the word and stays
  // light.
  const Case cases[] = {
      {false, "Adwaita", "light"},      {true, "Adwaita", "dark"},  {false, "Adwaita-dark", "dark"},
      {false, "Adwaita:DARK", "dark"},  {false, "Darkish", "light"}, {false, "", "light"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::core::theme_from_gtk_settings(c.prefer_dark, c.theme), c.expected) << c.theme;
  }
  EXPECT_EQ(framework::core::theme_from_color_scheme(0), "");  // no preference: GTK decides
  EXPECT_EQ(framework::core::theme_from_color_scheme(1), "dark");
  EXPECT_EQ(framework::core::theme_from_color_scheme(2), "light");
  // A number other than 0, 1 or 2 is treated like no preference, not as an error.
  EXPECT_EQ(framework::core::theme_from_color_scheme(7), "");
}

class WindowPluginTest : public CoreFixture {};

TEST_F(WindowPluginTest, AnswersWithoutWindowsAndRefusesOtherPlatformsQueries) {
  auto window = framework::core::make_window_plugin();
  auto webview = framework::core::make_webview_plugin();
  // With no windows the answer is an empty array, not null and not an error.
  EXPECT_EQ(call(*window, "get_all_windows").value, Json::array());
  EXPECT_EQ(call(*webview, "get_all_webviews").value, Json::array());
  // No label is given, so the command falls back to `main`, as the error text shows.
  EXPECT_EQ(call(*window, "inner_size").error, "window main not found");
  EXPECT_EQ(call(*window, "title", {{"label", 3}}).error,
            "invalid args `label` for command `title`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(call(*webview, "webview_size", {{"label", "other"}}).error, "webview other not found");
  EXPECT_EQ(call(*window, "activity_name").error, "activity_name is not available on Linux");
  EXPECT_EQ(call(*window, "scene_identifier").error, "scene_identifier is not available on Linux");
  // The toggle is accepted and does nothing, with or without a window.
  auto devtools = call(*webview, "internal_toggle_devtools");
  EXPECT_TRUE(devtools.ok());
  EXPECT_EQ(devtools.value, nullptr);
  // Commands the page is refused never have an implementation to reach.
  for (const char* c : {"close", "set_title", "maximize", "start_dragging", "set_size"}) {
    EXPECT_EQ(call(*window, c).error, std::string("Command ") + c + " not found");
  }
  for (const char* c : {"print", "set_webview_zoom", "clear_all_browsing_data"}) {
    EXPECT_EQ(call(*webview, c).error, std::string("Command ") + c + " not found");
  }
}

}  // namespace
