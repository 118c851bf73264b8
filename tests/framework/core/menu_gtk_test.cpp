// The menu plug-in on real GTK widgets (under Xvfb): a menu bar attached to a window, item clicks
// and shortcuts reaching the page as events, changes shown at once.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app_core.h"
#include "framework/bridge.h"
#include "framework/core/menu.h"
#include "tests/framework/core/core_fixture.h"

namespace {

using core_test::CoreFixture;
using framework::Json;

// Handles waiting events without blocking. The limit of 200 keeps a widget that queues new events
// all the time from holding the test forever.
void pump() {
  for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

/// The children of a container, in order.
std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  // GTK allocates the list for the caller but the widgets still belong to the container, so only
  // the list is freed.
  g_list_free(list);
  return out;
}

/// The text a menu item shows (its label may sit inside a box next to an icon).
std::string item_text(GtkWidget* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  // With an icon the label is the last child of the box, so the last child is the one to read.
  if (child && GTK_IS_BOX(child)) child = children(child).back();
  return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

class MenuGtkTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // GTEST_SKIP returns from SetUp here, so window_ stays null and TearDown has no widgets to
    // destroy.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    // The view starts as the direct child of the window. Attaching a menu bar has to move it into
    // a box, which bar() relies on.
    view_ = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_widget_show_all(window_);
    framework::WindowEntry entry;
    // The menu commands in these tests name no window, and "main" is the label they look up then.
    entry.label = "main";
    entry.window = GTK_WINDOW(window_);
    entry.view = WEBKIT_WEB_VIEW(view_);
    app_.core()->windows.push_back(std::move(entry));
    pump();
  }
  void TearDown() override {
    if (window_) {
      // The entry holds plain pointers to the window and the view, so it is dropped before the
      // window is destroyed and the application never sees a dead widget.
      app_.core()->windows.clear();
      gtk_widget_destroy(window_);
      pump();
    }
    CoreFixture::TearDown();
  }

  Json ok(const std::string& command, Json args) {
    auto r = call(*menu_, command, args);
    // A fatal assertion cannot be used in a function that returns a value, so a failed call is
    // recorded here and the test goes on with r.value.
    EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << r.error;
    return r.value;
  }
  /// The menu bar above the web view, or null.
  GtkWidget* bar() {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window_));
    // Without a menu the window's child is the web view itself. With one it is a box holding the
    // bar first and the view last.
    if (!GTK_IS_BOX(box)) return nullptr;
    auto kids = children(box);
    EXPECT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids.back(), view_);
    return GTK_IS_MENU_BAR(kids.front()) ? kids.front() : nullptr;
  }
  std::vector<std::pair<std::string, Json>> taken_events() {
    std::lock_guard<std::mutex> g(events_lock_);
    // Takes the events and leaves the list empty, so each call answers only what arrived since the
    // call before. The lock covers the whole exchange.
    return std::exchange(events_, {});
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::unique_ptr<framework::Plugin> menu_ = framework::core::make_menu_plugin();
};

TEST_F(MenuGtkTest, WindowMenuBarReportsClicksAndShortcutsAndShowsChanges) {
  // Entries without a kind become plain items, so this makes a plain entry, a check entry and a
  // submenu with one plain entry.
  Json menu = ok("new", {{"kind", "Menu"},
                         {"options",
                          {{"id", "bar"},
                           {"items",
                            {{{"id", "save"}, {"text", "Save"}, {"accelerator", "Ctrl+S"}},
                             {{"kind", "Check"}, {"id", "wrap"}, {"text", "Wrap"}},
                             {{"kind", "Submenu"}, {"text", "More"}, {"items", {{{"id", "deep"}, {"text", "Deep"}}}}}}}}}})["rid"];
  EXPECT_EQ(ok("set_as_window_menu", {{"rid", menu}}), nullptr);
  pump();
  ASSERT_NE(bar(), nullptr);
  auto items = children(bar());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(item_text(items[0]), "Save");
  EXPECT_EQ(item_text(items[1]), "Wrap");
  EXPECT_EQ(item_text(items[2]), "More");
  Json save_rid = ok("get", {{"rid", menu}, {"id", "save"}})["rid"];
  Json wrap_rid = ok("get", {{"rid", menu}, {"id", "wrap"}})["rid"];

  // A click and the shortcut both report the entry; a check entry reports and keeps its new state.
  gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
  // Goes through the window's accelerator groups, so it passes only if attaching the menu
  // connected its shortcuts to this window.
  ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(window_), GDK_KEY_s, GDK_CONTROL_MASK));
  gtk_menu_item_activate(GTK_MENU_ITEM(items[1]));
  GtkWidget* deep = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(items[2]))).at(0);
  gtk_menu_item_activate(GTK_MENU_ITEM(deep));
  auto events = taken_events();
  // Four activations in order: the click on Save, its shortcut, the check entry, and the entry
  // inside the submenu.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& [name, payload] : events) EXPECT_EQ(name, framework::core::kMenuEvent);
  EXPECT_EQ(events[0].second, Json({{"id", "save"}, {"rid", save_rid}}));
  EXPECT_EQ(events[1].second, events[0].second);
  // The check entry was made without a checked option, so its first activation turns it on and the
  // event carries the state after the click.
  EXPECT_EQ(events[2].second, Json({{"id", "wrap"}, {"rid", wrap_rid}, {"checked", true}}));
  EXPECT_EQ(events[3].second["id"], "deep");
  EXPECT_EQ(ok("is_checked", {{"rid", wrap_rid}}), true);

  // Changes show on the bar; a disabled entry no longer answers its shortcut.
  ok("set_text", {{"rid", save_rid}, {"text", "Save as"}});
  ok("set_enabled", {{"rid", save_rid}, {"enabled", false}});
  ok("append", {{"rid", menu}, {"items", {{{"id", "late"}, {"text", "Late"}}}}});
  pump();
  ASSERT_NE(bar(), nullptr);
  // The widgets are fetched again because the changes may have built new ones, and pointers taken
  // before could be stale.
  items = children(bar());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(item_text(items[0]), "Save as");
  EXPECT_FALSE(gtk_widget_get_sensitive(items[0]));
  // The check mark set by the earlier click has to survive the changes made to the other entries.
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[1])));
  EXPECT_EQ(item_text(items[3]), "Late");
  gtk_accel_groups_activate(G_OBJECT(window_), GDK_KEY_s, GDK_CONTROL_MASK);
  EXPECT_TRUE(taken_events().empty());

  // A second menu replaces the first: one bar, the web view still below it.
  Json other = ok("create_default", Json::object());
  // Attaching answers the menu that was there before. The first attach answered null, and this one
  // answers "bar".
  Json previous = ok("set_as_window_menu", {{"rid", other["rid"]}});
  EXPECT_EQ(previous["id"], "bar");
  pump();
  ASSERT_NE(bar(), nullptr);
  items = children(bar());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(item_text(items[0]), "File");
  // Predefined entries act themselves and send no event.
  GtkWidget* edit = gtk_menu_item_get_submenu(GTK_MENU_ITEM(items[1]));
  gtk_menu_item_activate(GTK_MENU_ITEM(children(edit).back()));  // Select All
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(MenuGtkTest, PopupOnAShownWindow) {
  Json menu = ok("new", {{"kind", "Menu"}, {"options", {{"items", {{{"text", "One"}}}}}}})["rid"];
  // A window is mapped some time after it is shown, so the loop waits up to 50 times 10 ms, about
  // half a second, before the popup calls.
  for (int i = 0; i < 50 && !gtk_widget_get_mapped(window_); ++i) {
    pump();
    g_usleep(10000);
  }
  ASSERT_TRUE(gtk_widget_get_mapped(window_));
  EXPECT_EQ(ok("popup", {{"rid", menu}, {"at", {{"x", 20}, {"y", 30}}}}), nullptr);
  EXPECT_EQ(ok("popup", {{"rid", menu}}), nullptr);
  pump();
  // This argument also lacks y, so the expected message shows that the wrong type of x is reported
  // first.
  auto bad = call(*menu_, "popup", {{"rid", menu}, {"at", {{"x", "left"}}}});
  EXPECT_EQ(bad.error, "invalid args `at` for command `popup`: invalid type: string \"left\", expected f64");
  EXPECT_EQ(call(*menu_, "popup", {{"rid", menu}, {"at", {{"x", 1}}}}).error,
            "invalid args `at` for command `popup`: missing field `y`");
}

}  // namespace
