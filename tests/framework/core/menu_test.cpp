/*
 * Tests the shortcut parser and the menu plug-in's commands without any window. A menu is built by
 * "new", which answers a resource id, and later commands pass that id back to read, change or
 * reorder the entries. The entries live in the resource table of the application, which the image
 * and resources plug-ins share, so ids made by one plug-in are used with another and the size of
 * the table shows whether a refused call left something behind. Error texts are compared word for
 * word.
 */
#include "framework/core/menu.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "framework/core/image.h"
#include "framework/core/resources.h"
#include "tests/framework/core/core_fixture.h"

namespace {

using core_test::CoreFixture;
using framework::Json;
using framework::core::parse_accelerator;

TEST(MenuAccelerator, ReadsModifiersAndKeys) {
  struct Case {
    const char* text;
    unsigned key;
    unsigned modifiers;
  };
  // Letters give the lower-case key even with Shift, which stays a modifier: "CmdOrCtrl+Shift+S"
  // is GDK_KEY_s with control and shift. Modifier names may be in lower case. In "Ctrl++" the
  // first plus separates and the second is the key.
  const Case cases[] = {
      {"CmdOrCtrl+Shift+S", GDK_KEY_s, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"ctrl+q", GDK_KEY_q, GDK_CONTROL_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"Super+Enter", GDK_KEY_Return, GDK_SUPER_MASK},
      {"Ctrl+=", GDK_KEY_equal, GDK_CONTROL_MASK},
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"F12", GDK_KEY_F12, 0},
      {"Shift+ArrowUp", GDK_KEY_Up, GDK_SHIFT_MASK},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
    EXPECT_EQ(a->key, c.key) << c.text;
    EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // The last part is taken as the key, so "Ctrl+Shift" fails for an unknown key and not for a
  // missing one. "Ctrl+" has nothing after its separator and therefore no key.
  const Bad bad[] = {
      {"", "invalid accelerator : no key"},
      {"Ctrl+", "invalid accelerator Ctrl+: no key"},
      {"Hyper+S", "invalid accelerator Hyper+S: unknown modifier Hyper"},
      {"Ctrl+Shift", "invalid accelerator Ctrl+Shift: unknown key Shift"},
      {"F25", "invalid accelerator F25: unknown key F25"},
      {"Ctrl+é", "invalid accelerator Ctrl+é: unknown key é"},
  };
  for (const auto& b : bad) {
    auto a = parse_accelerator(b.text);
    ASSERT_FALSE(a.ok()) << b.text;
    EXPECT_EQ(a.error(), b.error);
  }
}

// No window is registered here, so commands that need one can be tested only for their refusal.
class MenuPluginTest : public CoreFixture {
 protected:
  /// Answers the value of a call that must succeed.
  Json ok(const std::string& command, Json args) {
    auto r = call(*menu_, command, args);
    // The failure message carries the command and its arguments, since many calls share this line.
    EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << r.error;
    return r.value;
  }
  std::string fails(const std::string& command, Json args) {
    auto r = call(*menu_, command, args);
    // On an unexpected success the answer is printed, and the caller's comparison then fails as
    // well because the text does not match.
    EXPECT_FALSE(r.ok()) << command << " " << args.dump() << " answered " << r.value.dump();
    return r.error;
  }
  std::unique_ptr<framework::Plugin> menu_ = framework::core::make_menu_plugin();
};

TEST_F(MenuPluginTest, BuildsATreeAndAnswersItsEntries) {
  // The options describe a whole tree, so one call creates the menu, its entries and the submenu's
  // own entries.
  Json made = ok("new", {{"kind", "Menu"},
                         {"options",
                          {{"id", "main"},
                           {"items",
                            {{{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}},
                             {{"kind", "Predefined"}, {"item", "Separator"}},
                             {{"kind", "Submenu"},
                              {"id", "view"},
                              {"text", "View"},
                              {"items", {{{"kind", "Check"}, {"id", "wrap"}, {"text", "Wrap"}, {"checked", true}}}}}}}}}});
  ASSERT_TRUE(made.contains("rid"));
  EXPECT_EQ(made["id"], "main");
  Json menu = made["rid"];

  Json items = ok("items", {{"rid", menu}});
  // Only direct entries are listed: the check entry inside View is not counted, which makes three
  // and not four.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "open");
  EXPECT_EQ(items[0]["kind"], "MenuItem");
  EXPECT_EQ(items[1]["kind"], "Predefined");
  // An entry made without an id takes its resource id as text, so an entry with rid 7 has the id
  // "7".
  EXPECT_EQ(items[1]["id"], std::to_string(items[1]["rid"].get<unsigned>()));  // generated id
  EXPECT_EQ(items[2]["kind"], "Submenu");

  // get searches nested submenus too.
  Json wrap = ok("get", {{"rid", menu}, {"id", "wrap"}});
  EXPECT_EQ(wrap["kind"], "Check");
  // An unknown id is a normal answer of null, not an error.
  EXPECT_EQ(ok("get", {{"rid", menu}, {"id", "nothing"}}), nullptr);

  EXPECT_EQ(ok("text", {{"rid", items[0]["rid"]}}), "Open");
  ok("set_text", {{"rid", items[0]["rid"]}, {"text", "Open…"}});
  EXPECT_EQ(ok("text", {{"rid", items[0]["rid"]}}), "Open…");
  EXPECT_EQ(ok("is_enabled", {{"rid", items[0]["rid"]}}), true);
  ok("set_enabled", {{"rid", items[0]["rid"]}, {"enabled", false}});
  EXPECT_EQ(ok("is_enabled", {{"rid", items[0]["rid"]}}), false);
  EXPECT_EQ(ok("is_checked", {{"rid", wrap["rid"]}}), true);
  ok("set_checked", {{"rid", wrap["rid"]}, {"checked", false}});
  EXPECT_EQ(ok("is_checked", {{"rid", wrap["rid"]}}), false);
  // A separator answers an empty text, unlike a Menu, for which the same command fails.
  EXPECT_EQ(ok("text", {{"rid", items[1]["rid"]}}), "");
  // Null is accepted in place of a shortcut string.
  ok("set_accelerator", {{"rid", items[0]["rid"]}, {"accelerator", nullptr}});
}

TEST_F(MenuPluginTest, AppendPrependInsertAndRemoveKeepOrder) {
  Json menu = ok("new", {{"kind", "Menu"}})["rid"];
  Json a = ok("new", {{"kind", "MenuItem"}, {"options", {{"id", "a"}, {"text", "A"}}}})["rid"];
  // The list mixes both accepted forms: the resource id of an existing entry and a description
  // from which a new one is made.
  ok("append", {{"rid", menu}, {"items", {a, {{"id", "c"}, {"text", "C"}}}}});
  ok("prepend", {{"rid", menu}, {"items", {{{"id", "first"}}}}});
  // The position counts the entries as they are now: first, a, c. Position 2 is therefore before
  // c, and b lands between a and c.
  ok("insert", {{"rid", menu}, {"position", 2}, {"items", {{{"id", "b"}}}}});
  // Asks the plug-in anew each time, so the comparison sees its current order and not a copy kept
  // by the test.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("items", {{"rid", menu}})) out.push_back(e["id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"first", "a", "b", "c"}));

  Json removed = ok("remove_at", {{"rid", menu}, {"position", 0}});
  EXPECT_EQ(removed["id"], "first");
  // Removing at a position past the end answers null, while inserting past the end is an error.
  EXPECT_EQ(ok("remove_at", {{"rid", menu}, {"position", 9}}), nullptr);
  ok("remove", {{"rid", menu}, {"item", a}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));
  // The entry left the menu but its id is still valid, so the message is about the menu and not
  // about an invalid resource id.
  EXPECT_EQ(fails("remove", {{"rid", menu}, {"item", a}}),
            "menu entry " + std::to_string(a.get<unsigned>()) + " is not in menu " + std::to_string(menu.get<unsigned>()));
  // The position is checked even when there is nothing to insert.
  EXPECT_EQ(fails("insert", {{"rid", menu}, {"position", 3}, {"items", Json::array()}}),
            "position 3 is out of range: the menu has 2 entries");
}

TEST_F(MenuPluginTest, RefusesCyclesWrongKindsAndLeavesNothingBehindOnError) {
  Json menu = ok("new", {{"kind", "Menu"}})["rid"];
  Json outer = ok("new", {{"kind", "Submenu"}, {"options", {{"text", "Outer"}}}})["rid"];
  Json inner = ok("new", {{"kind", "Submenu"}, {"options", {{"text", "Inner"}}}})["rid"];
  Json item = ok("new", {{"kind", "MenuItem"}, {"options", {{"text", "Plain"}}}})["rid"];
  // Puts inner inside outer, which sets up the indirect cycle tried below.
  ok("append", {{"rid", outer}, {"items", {inner}}});

  EXPECT_EQ(fails("append", {{"rid", outer}, {"items", {outer}}}), "a menu cannot contain itself");
  // outer already holds inner, so adding outer to inner would close a loop through two menus.
  // Comparing only the two ids of the call would miss it.
  EXPECT_EQ(fails("append", {{"rid", inner}, {"items", {outer}}}), "a menu cannot contain itself");
  // A Menu can only be the top of a tree, and nesting is done with a Submenu.
  EXPECT_EQ(fails("append", {{"rid", outer}, {"items", {menu}}}), "a Menu cannot be an entry of another menu");
  EXPECT_EQ(fails("append", {{"rid", item}, {"items", Json::array()}}),
            "MenuItem entry " + std::to_string(item.get<unsigned>()) + " holds no entries");
  EXPECT_EQ(fails("is_checked", {{"rid", item}}),
            "MenuItem entry " + std::to_string(item.get<unsigned>()) + " has no checked state");
  EXPECT_EQ(fails("set_icon", {{"rid", item}, {"icon", nullptr}}),
            "MenuItem entry " + std::to_string(item.get<unsigned>()) + " has no icon");
  // A command that does not fit the kind of an entry is refused with the kind and the id in the
  // message, so a caller can tell which entry was meant.
  EXPECT_EQ(fails("text", {{"rid", menu}}), "Menu entry " + std::to_string(menu.get<unsigned>()) + " has no text");

  // A tree refused half-way registers none of its entries.
  const std::size_t before = framework::resources(app_).size();
  // The first entry is valid and only the second is refused, so an implementation that registered
  // entries while reading them would leave "ok" behind.
  EXPECT_EQ(fails("append", {{"rid", menu}, {"items", {{{"id", "ok"}}, {{"kind", "Predefined"}, {"item", "Services"}}}}}),
            "predefined item Services is not available on Linux");
  EXPECT_EQ(framework::resources(app_).size(), before);
  EXPECT_EQ(ok("items", {{"rid", menu}}), Json::array());
  // An option that does not belong to the kind is an error and is not silently ignored.
  EXPECT_EQ(fails("new", {{"kind", "MenuItem"}, {"options", {{"checked", true}}}}),
            "invalid args `checked` for command `new`: option checked does not apply to MenuItem");
  EXPECT_EQ(fails("new", {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Nope"}}}}),
            "invalid accelerator Ctrl+Nope: unknown key Nope");
  EXPECT_EQ(fails("new", {{"kind", "Window"}}), "invalid args `kind` for command `new`: unknown menu kind \"Window\"");
  // Arguments of the wrong kind, in the reader's words.
  EXPECT_EQ(fails("new", {{"kind", 3}}), "invalid args `kind` for command `new`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(fails("new", {{"kind", "MenuItem"}, {"options", {{"text", 5}}}}),
            "invalid args `text` for command `new`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(fails("new", {{"kind", "MenuItem"}, {"options", "x"}}),
            "invalid args `options` for command `new`: invalid type: string \"x\", expected a map");
  // A negative position fails while the argument is read, with a type message, before the range of
  // the menu is looked at.
  EXPECT_EQ(fails("insert", {{"rid", menu}, {"position", -1}, {"items", Json::array()}}),
            "invalid args `position` for command `insert`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(fails("set_enabled", {{"rid", menu}}), "Menu entry " + std::to_string(menu.get<unsigned>()) + " has no enabled state");
  EXPECT_EQ(fails("get", {{"rid", menu}}), "invalid args `id` for command `get`: command get missing required key id");
  EXPECT_EQ(fails("new", {{"kind", "Predefined"}, {"options", {{"item", "Frobnicate"}}}}),
            "unknown predefined item Frobnicate");
  Json deep = {{"text", "leaf"}};
  // Each round puts the previous tree inside a new submenu, so the leaf ends up below 40 submenus,
  // more than the 32 levels allowed.
  for (int i = 0; i < 40; ++i) deep = {{"kind", "Submenu"}, {"items", {deep}}};
  EXPECT_EQ(fails("new", {{"kind", "Menu"}, {"options", {{"items", {deep}}}}}), "menus nest at most 32 levels deep");
  // Every refusal since the count was taken, the deep tree included, has to leave the table at its
  // old size.
  EXPECT_EQ(framework::resources(app_).size(), before);
}

TEST_F(MenuPluginTest, IconsComeFromImagesAndClosedIdsAreGone) {
  auto image = framework::core::make_image_plugin();
  // The image comes from another plug-in, but its id is looked up in the table of the same
  // application, so the menu plug-in can use it as an icon.
  auto img = call(*image, "new", {{"rgba", {1, 2, 3, 255}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(img.ok()) << img.error;
  Json icon = ok("new", {{"kind", "Icon"}, {"options", {{"text", "Logo"}, {"icon", img.value}}}})["rid"];
  // Null is a valid icon argument for an entry of kind Icon, while an entry of kind MenuItem
  // refuses the command itself.
  ok("set_icon", {{"rid", icon}, {"icon", nullptr}});
  Json not_image = ok("new", {{"kind", "MenuItem"}})["rid"];
  // The id is in use but belongs to a menu entry. A resource of the wrong type is reported like an
  // id that does not exist.
  EXPECT_EQ(fails("set_icon", {{"rid", icon}, {"icon", not_image}}),
            "resource id " + std::to_string(not_image.get<unsigned>()) + " is invalid");

  auto res = framework::core::make_resources_plugin();
  ASSERT_TRUE(call(*res, "close", {{"rid", icon}}).ok());
  // Closing an id drops it for every plug-in: the menu command fails on it, and a second close
  // does too.
  EXPECT_EQ(fails("text", {{"rid", icon}}), "resource id " + std::to_string(icon.get<unsigned>()) + " is invalid");
  EXPECT_EQ(call(*res, "close", {{"rid", icon}}).error,
            "resource id " + std::to_string(icon.get<unsigned>()) + " is invalid");
  // A negative number cannot be an id, so it fails as a bad argument before any lookup.
  EXPECT_EQ(call(*res, "close", {{"rid", -4}}).error, "invalid args `rid` for command `close`: expected a resource id");
}

TEST_F(MenuPluginTest, DefaultMenuAndOtherPlatformsCommands) {
  Json made = ok("create_default", Json::object());
  Json items = ok("items", {{"rid", made["rid"]}});
  // The default menu has four top entries, all submenus. The positions used below, 1 for Edit and
  // 3 for the last one, depend on this count.
  ASSERT_EQ(items.size(), 4u);
  for (const auto& e : items) EXPECT_EQ(e["kind"], "Submenu");
  EXPECT_EQ(ok("text", {{"rid", items[1]["rid"]}}), "Edit");

  EXPECT_EQ(fails("set_as_app_menu", {{"rid", made["rid"]}}), "application menus are not available on Linux");
  // The argument is a valid submenu, so the platform is the only reason left for the refusal.
  EXPECT_EQ(fails("set_as_windows_menu_for_nsapp", {{"rid", items[3]["rid"]}}),
            "set_as_windows_menu_for_nsapp is only available on macOS");
  EXPECT_EQ(fails("set_as_help_menu_for_nsapp", {{"rid", items[3]["rid"]}}),
            "set_as_help_menu_for_nsapp is only available on macOS");
  // Without a window (no display here) popping up or attaching answers a clear error.
  EXPECT_EQ(fails("popup", {{"rid", made["rid"]}}), "window main not found");
  EXPECT_EQ(fails("set_as_window_menu", {{"rid", made["rid"]}}), "window main not found");
  // There is no window here either, yet the message is about the kind of the entry, so the kind is
  // checked before the window is looked up.
  EXPECT_EQ(fails("set_as_window_menu", {{"rid", items[0]["rid"]}}), "only a Menu can be a window's menu bar");
}

}  // namespace
