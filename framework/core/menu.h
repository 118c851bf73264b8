#pragma once
// The core "menu" plug-in: menus that the page builds (items, submenus, check items, icon items,
// separators and predefined items), held in the resource table by id, popped up on a window or
// attached to it as its menu bar. A click on an item reaches the page as a "menu-activated" event.
//
// Menu items are read and changed on the main thread only (every menu command runs there).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/image.h"
#include "framework/plugin.h"
#include "framework/resource_table.h"
#include "base/result.h"

namespace framework::core {

/// The event that reports a click on a menu item: {"id", "rid"} (+ "checked" for check items).
inline constexpr const char* kMenuEvent = "menu-activated";

/// What a menu entry is; written in the page as "Menu", "Submenu", "MenuItem", "Check", "Icon",
/// "Predefined".
enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };

/// The page's name of a kind.
const char* menu_kind_name(MenuKind kind);

/// A keyboard shortcut: a GDK key value and GDK modifier mask.
struct Accelerator {
  unsigned key = 0;
  unsigned modifiers = 0;
};

/// Reads a shortcut as the page writes it ("CmdOrCtrl+Shift+S", "Alt+F4", "Ctrl+="): modifiers
/// (Ctrl, Control, CmdOrCtrl, CommandOrControl, Cmd, Command, Super, Meta, Alt, Option, Shift) in
/// any case, then one key. Error "invalid accelerator {text}: {why}".
base::Result<Accelerator> parse_accelerator(std::string_view text);

/// One menu or menu entry, shared between the resource table and the menus that hold it.
struct MenuItem final : Resource {
  MenuKind kind = MenuKind::Item;
  ResourceId rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                      // Check
  std::optional<std::string> accelerator;    // as the page wrote it, already validated
  std::shared_ptr<Image> icon;               // Icon
  std::string predefined;                    // Predefined: "Separator", "Copy", ...
  std::vector<std::shared_ptr<MenuItem>> items;  // Menu and Submenu

  /// Whether the entry holds other entries.
  bool is_container() const { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
  /// {rid, id, kind}: how the page sees an entry.
  Json describe() const;
};

/// Creates the core "menu" plug-in.
std::unique_ptr<Plugin> make_menu_plugin();

}  // namespace framework::core
