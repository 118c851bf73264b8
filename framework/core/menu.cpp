/*
 * Builds menu entries from the page's option objects, keeps them in the resource table and shows
 * them as GTK pop-ups or window menu bars. A command goes from handle to run, which finds its
 * target by resource id; Builder checks new entries before they enter the table, and Renderer
 * makes widgets from them for one window. The MenuItem objects are the lasting state and widgets
 * are disposable, so commands that edit an entry end in changed, which rebuilds the shown bars.
 * Clicks travel back through on_activate, which acts on the window or sends the page an event.
 */
#include "framework/core/menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <set>

#include "framework/arguments.h"
#include "framework/json_reader.h"

using base::Result;
using base::err;

namespace framework::core {
namespace {

/// How deep menus may nest: deeper submenus are refused when built and cut off when shown.
constexpr int kMaxDepth = 32;

/// ASCII lower case.
std::string lower(std::string_view s) {
  std::string out(s);
  // Done by hand so the result does not depend on the locale; bytes of non-ASCII characters pass
  // through unchanged.
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

/// The kind the page names.
std::optional<MenuKind> kind_from_name(std::string_view name) {
  // Matching against menu_kind_name keeps the names accepted here equal to those describe reports.
  // The match is exact, and the plain entry is called "MenuItem", not "Item".
  for (MenuKind k : {MenuKind::Menu, MenuKind::Submenu, MenuKind::Item, MenuKind::Check, MenuKind::Icon,
                     MenuKind::Predefined}) {
    if (name == menu_kind_name(k)) return k;
  }
  return std::nullopt;
}

/// A predefined entry: its default text and shortcut, and whether this desktop has it.
struct Predefined {
  const char* name;
  const char* text;
  const char* accelerator;  // shown next to the text; the web view itself handles the keys
};

// A new entry here also needs its action in run_predefined. "Separator" has none, as Renderer
// draws it without a click handler.
constexpr Predefined kPredefined[] = {
    {"Separator", "", nullptr},          {"Copy", "Copy", "Ctrl+C"},       {"Cut", "Cut", "Ctrl+X"},
    {"Paste", "Paste", "Ctrl+V"},        {"SelectAll", "Select All", "Ctrl+A"}, {"Undo", "Undo", "Ctrl+Z"},
    {"Redo", "Redo", "Ctrl+Shift+Z"},    {"Minimize", "Minimize", nullptr}, {"Maximize", "Maximize", nullptr},
    {"Fullscreen", "Toggle Full Screen", nullptr}, {"CloseWindow", "Close Window", nullptr},
    {"Quit", "Quit", nullptr},           {"About", "About", nullptr},
};
/// Predefined entries of other desktops (application services, hiding other applications).
constexpr const char* kForeignPredefined[] = {"Hide", "HideOthers", "ShowAll", "Services", "BringAllToFront"};

/// The predefined entry of that name, or null.
const Predefined* find_predefined(std::string_view name) {
  for (const auto& p : kPredefined) {
    // Points into the constant table, so callers may keep the pointer.
    if (name == p.name) return &p;
  }
  return nullptr;
}

/// Which option keys each kind takes (besides "kind" and "id").
bool option_applies(MenuKind kind, std::string_view key) {
  // "kind" is accepted because elements passes the whole entry object on to build, which takes the
  // kind from its parameter and does not read the key.
  if (key == "kind" || key == "id") return true;
  switch (kind) {
    case MenuKind::Menu: return key == "items";
    case MenuKind::Submenu: return key == "items" || key == "text" || key == "enabled";
    case MenuKind::Item: return key == "text" || key == "enabled" || key == "accelerator";
    case MenuKind::Check: return key == "text" || key == "enabled" || key == "accelerator" || key == "checked";
    case MenuKind::Icon: return key == "text" || key == "enabled" || key == "accelerator" || key == "icon";
    case MenuKind::Predefined: return key == "item" || key == "text";
  }
  // Reached only for a value outside the enumeration.
  return false;
}

/// Whether `target` is `from` or lies anywhere below it.
bool reaches(const MenuItem& from, const MenuItem* target) {
  // An explicit stack avoids deep recursion. Entries can be shared between menus, so the set makes
  // sure each one is expanded once.
  std::vector<const MenuItem*> stack{&from};
  std::set<const MenuItem*> seen;
  while (!stack.empty()) {
    const MenuItem* m = stack.back();
    stack.pop_back();
    if (m == target) return true;
    if (!seen.insert(m).second) continue;
    for (const auto& child : m->items) stack.push_back(child.get());
  }
  return false;
}

/// Builds menus from the page's option objects. New entries are collected and entered into the
/// resource table only once the whole tree was read, so a refused tree leaves nothing behind.
class Builder {
 public:
  // The command name serves only the error texts.
  Builder(ResourceTable& table, std::string command) : table_(table), command_(std::move(command)) {}

  /// An entry of `kind` from its options (an object, or null for defaults).
  Result<std::shared_ptr<MenuItem>> build(MenuKind kind, const Json& options, int depth) {
    // `new` starts at depth 0 and each list of children adds one, so depth 32 is accepted and 33
    // refused. Only entries built here are counted: an entry joined by resource id brings its own
    // submenus, which is why Renderer has a limit as well.
    if (depth > kMaxDepth) return err("menus nest at most " + std::to_string(kMaxDepth) + " levels deep");
    if (!options.is_null() && !options.is_object()) {
      return err(argument_error("options", command_, json_reader::invalid_type(options, "a map")));
    }
    auto item = std::make_shared<MenuItem>();
    item->kind = kind;
    const Json empty = Json::object();
    const Json& o = options.is_object() ? options : empty;
    // Every key is checked before a value is read, so a misspelt or misplaced option is an error
    // rather than silently ignored. "checked" on a plain MenuItem is refused, for instance.
    for (const auto& [key, value] : o.items()) {
      if (!option_applies(kind, key)) {
        return err(argument_error(key, command_, std::string("option ") + key + " does not apply to " + menu_kind_name(kind)));
      }
    }
    // An option's errors name the option itself.
    auto text = [&](const char* key, std::string& out) -> Result<void> {
      // Missing and null both leave the default in `out`. The contains test must come first,
      // because operator[] on a const JSON object requires the key to exist.
      if (!o.contains(key) || o[key].is_null()) return {};
      auto t = arguments::to_text(o[key]);
      if (!t) return err(argument_error(key, command_, t.error()));
      out = std::move(*t);
      return {};
    };
    auto flag = [&](const char* key, bool& out) -> Result<void> {
      if (!o.contains(key) || o[key].is_null()) return {};
      auto b = arguments::to_flag(o[key]);
      if (!b) return err(argument_error(key, command_, b.error()));
      out = *b;
      return {};
    };
    if (auto r = text("id", item->id); !r) return err(r.error());
    if (auto r = text("text", item->text); !r) return err(r.error());
    if (auto r = flag("enabled", item->enabled); !r) return err(r.error());
    if (auto r = flag("checked", item->checked); !r) return err(r.error());
    if (o.contains("accelerator") && !o["accelerator"].is_null()) {
      std::string a;
      if (auto r = text("accelerator", a); !r) return err(r.error());
      // Parsed here only to refuse bad text early. The entry stores the text itself, and Renderer
      // parses it again when it makes the widget.
      if (auto parsed = parse_accelerator(a); !parsed) return err(parsed.error());
      item->accelerator = a;
    }
    if (o.contains("icon") && !o["icon"].is_null()) {
      auto icon = icon_from(o["icon"]);
      if (!icon) return err(icon.error());
      item->icon = *icon;
    }
    if (kind == MenuKind::Predefined) {
      if (!o.contains("item") || !o["item"].is_string()) {
        return err(argument_error("item", command_, "a Predefined entry needs the name of its item"));
      }
      // Once this check has passed, find_predefined below cannot return null for the same name.
      auto checked = predefined_name(o["item"].get<std::string>());
      if (!checked) return err(checked.error());
      item->predefined = o["item"].get<std::string>();
      // An empty text counts as not given, so the page may rename "Quit" but cannot blank it here.
      if (item->text.empty()) item->text = find_predefined(item->predefined)->text;
    }
    if (item->is_container() && o.contains("items") && !o["items"].is_null()) {
      auto children = elements(o["items"], item.get(), depth + 1);
      if (!children) return err(children.error());
      item->items = std::move(*children);
    }
    // The children were collected by the nested calls above, so commit enters them into the table
    // before their container.
    created_.push_back(item);
    return item;
  }

  /// The entries of an "items" list: a resource id names an existing entry, an object builds a new
  /// one (its "kind" defaults to "MenuItem"). `into` is the container they go into.
  Result<std::vector<std::shared_ptr<MenuItem>>> elements(const Json& list, const MenuItem* into, int depth) {
    if (!list.is_array()) return err(argument_error("items", command_, json_reader::invalid_type(list, "a sequence")));
    std::vector<std::shared_ptr<MenuItem>> out;
    for (const Json& el : list) {
      // The entry is shared, not copied: a later change through its id shows in every menu that
      // holds it.
      if (el.is_number()) {
        auto rid = resource_id_from_json(el);
        if (!rid) return err(argument_error("items", command_, rid.error()));
        auto existing = table_.get_as<MenuItem>(*rid);
        if (!existing) return err(existing.error());
        if ((*existing)->kind == MenuKind::Menu) return err("a Menu cannot be an entry of another menu");
        // If submenu A holds B, adding A to B is refused because B is reached from A. Adding a
        // submenu to itself fails the same way.
        if (into && reaches(**existing, into)) return err("a menu cannot contain itself");
        out.push_back(*existing);
        continue;
      }
      if (!el.is_object()) return err(argument_error("items", command_, "expected a resource id or an object"));
      MenuKind kind = MenuKind::Item;
      if (el.contains("kind")) {
        // A "kind" that is present but not text is an error too; the default applies only when the
        // key is absent.
        auto k = el["kind"].is_string() ? kind_from_name(el["kind"].get<std::string>()) : std::nullopt;
        if (!k) return err(argument_error("kind", command_, "unknown menu kind " + el["kind"].dump()));
        if (*k == MenuKind::Menu) return err("a Menu cannot be an entry of another menu");
        kind = *k;
      }
      auto built = build(kind, el, depth);
      if (!built) return err(built.error());
      out.push_back(*built);
    }
    return out;
  }

  /// Enters every new entry into the table, giving those without an id their resource id as id.
  void commit() {
    // Call this only after the whole build succeeded. The resource id exists only once the table
    // has taken the entry, so an entry added as 7 without an id of its own gets the id "7".
    for (auto& item : created_) {
      item->rid = table_.add(item);
      if (item->id.empty()) item->id = std::to_string(item->rid);
    }
    // Emptied so that a second commit would not enter the same entries again.
    created_.clear();
  }

  /// The image named by an "icon" value.
  Result<std::shared_ptr<Image>> icon_from(const Json& value) {
    // Also used by set_icon, so both report a bad icon value with the same words.
    auto rid = resource_id_from_json(value);
    if (!rid) return err(argument_error("icon", command_, "expected the resource id of an image"));
    auto image = table_.get_as<Image>(*rid);
    if (!image) return err(image.error());
    return *image;
  }

  /// Whether this desktop has the predefined item of that name.
  static Result<void> predefined_name(const std::string& name) {
    // Names from other desktops get their own message, so the page can tell an unavailable item
    // from a misspelt one.
    if (find_predefined(name)) return {};
    for (const char* f : kForeignPredefined) {
      if (name == f) return err("predefined item " + name + " is not available on Linux");
    }
    return err("unknown predefined item " + name);
  }

 private:
  // Held by reference, so a Builder must not outlive the table; the callers here keep it as a
  // local.
  ResourceTable& table_;
  std::string command_;
  std::vector<std::shared_ptr<MenuItem>> created_;
};

/// What an activated GTK entry needs to act: the entry, the application and the window it is on.
struct Activation {
  // Weak, so a widget still on screen does not keep its entry alive. The window is held by label
  // and looked up at click time, since it may have closed meanwhile.
  std::weak_ptr<MenuItem> item;
  AppHandle app;
  std::string window;
};

/// Frees an entry's activation data with its signal connection.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

/// Carries out a predefined entry on the window it was shown on.
void run_predefined(const std::string& name, const Activation& a) {
  // Either lookup may come back null, so each is tested before use.
  GtkWindow* window = a.app.window(a.window);
  WebKitWebView* view = a.app.webview(a.window);
  // Stays null for names that are not editing commands; these go on to the window actions below.
  const char* editing = name == "Copy"        ? WEBKIT_EDITING_COMMAND_COPY
                        : name == "Cut"       ? WEBKIT_EDITING_COMMAND_CUT
                        : name == "Paste"     ? WEBKIT_EDITING_COMMAND_PASTE
                        : name == "SelectAll" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                        : name == "Undo"      ? WEBKIT_EDITING_COMMAND_UNDO
                        : name == "Redo"      ? WEBKIT_EDITING_COMMAND_REDO
                                              : nullptr;
  if (editing) {
    if (view) webkit_web_view_execute_editing_command(view, editing);
    return;
  }
  // Handled before the window test because quitting needs no window.
  if (name == "Quit") return a.app.exit(0);
  if (!window) return;
  if (name == "Minimize") {
    gtk_window_iconify(window);
  } else if (name == "Maximize") {
    // Maximize and Fullscreen are toggles: chosen a second time, they restore the window.
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  } else if (name == "Fullscreen") {
    // A window that is not yet realized has no GdkWindow; it then counts as not full screen.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(window);
    else gtk_window_fullscreen(window);
  } else if (name == "CloseWindow") {
    // Acts like the window's close button, so delete-event handlers still run and can keep the
    // window open.
    gtk_window_close(window);
  } else if (name == "About") {
    const auto& package = a.app.context().package;
    GtkWidget* about = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), package.name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), package.version.c_str());
    if (!package.description.empty()) gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), package.description.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(about), window);
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    // Any response, closing the dialog included, destroys it; nothing else holds on to it.
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
  }
}

/// A click (or shortcut) on an entry: predefined entries act, the others send the event.
void on_activate(GtkMenuItem* widget, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  std::shared_ptr<MenuItem> item = a->item.lock();
  // The entry may have been released since the widget was made; the click then does nothing.
  if (!item) return;
  if (item->kind == MenuKind::Predefined) return run_predefined(item->predefined, *a);
  Json payload{{"id", item->id}, {"rid", item->rid}};
  if (item->kind == MenuKind::Check) {
    // GTK has already toggled the widget when this handler runs, so its state is read, not
    // inverted. Storing it keeps the mark correct at the next rebuild.
    item->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
    payload["checked"] = item->checked;
  }
  // Only the window the menu was shown on gets the event, even if the same menu is shown on
  // others.
  a->app.emit_to(a->window, kMenuEvent, std::move(payload));
}

/// Turns menu entries into GTK widgets for one window.
struct Renderer {
  AppHandle app;
  std::string window;
  GtkAccelGroup* accel = nullptr;  // set for a window's menu bar: shortcuts then work while it is shown

  /// Appends the widgets of a container's entries to a menu or menu bar.
  void fill(GtkMenuShell* shell, const MenuItem& container, int depth) {
    // Depth is passed on unchanged, as these entries are all on one level; entry adds one when it
    // opens a submenu.
    for (const auto& child : container.items) {
      if (GtkWidget* w = entry(child, depth)) gtk_menu_shell_append(shell, w);
    }
  }

  /// The widget of one entry, its submenu filled and its click connected.
  GtkWidget* entry(const std::shared_ptr<MenuItem>& item, int depth) {
    if (item->kind == MenuKind::Predefined && item->predefined == "Separator") return gtk_separator_menu_item_new();
    GtkWidget* w = nullptr;
    // The item gets its own accelerator label instead of a plain one, so a shortcut can be
    // displayed even where no accelerator group exists.
    GtkWidget* label = gtk_accel_label_new(item->text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    if (item->kind == MenuKind::Check) {
      w = gtk_check_menu_item_new();
      // Setting the mark emits "activate", which would otherwise send the page a menu event on
      // each rebuild.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item->checked);  // before the handler is connected
    } else {
      w = gtk_menu_item_new();
    }
    // An Icon entry without an image takes the other branch and looks like a plain entry.
    if (item->kind == MenuKind::Icon && item->icon) {
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      GdkPixbuf* pixbuf = item->icon->to_pixbuf();
      // Icons are forced to 16x16 whatever their proportions. The image widget takes its own
      // reference to the scaled pixbuf, so both of ours are released here.
      GdkPixbuf* scaled = pixbuf ? gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR) : nullptr;
      if (scaled) gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(scaled), FALSE, FALSE, 0);
      if (scaled) g_object_unref(scaled);
      if (pixbuf) g_object_unref(pixbuf);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(w), box);
    } else {
      gtk_container_add(GTK_CONTAINER(w), label);
    }
    // Ties the label to the item, so that a shortcut added to the item below appears in it.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), w);
    gtk_widget_set_sensitive(w, item->enabled);

    std::optional<std::string> shortcut = item->accelerator;
    bool active_shortcut = true;
    if (item->kind == MenuKind::Predefined) {
      const Predefined* p = find_predefined(item->predefined);
      // The table's shortcut is display text for these entries. Those without one, such as "Quit",
      // show none.
      if (p && p->accelerator) shortcut = p->accelerator;
      active_shortcut = false;  // the web view handles editing keys itself
    }
    if (shortcut) {
      if (auto acc = parse_accelerator(*shortcut)) {
        // In a menu bar the shortcut is registered and triggers the entry. In a pop-up, which has
        // no group, it is only drawn beside the text.
        if (accel && active_shortcut) {
          gtk_widget_add_accelerator(w, "activate", accel, acc->key, static_cast<GdkModifierType>(acc->modifiers),
                                     GTK_ACCEL_VISIBLE);
        } else {
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), acc->key, static_cast<GdkModifierType>(acc->modifiers));
        }
      }
    }

    if (item->kind == MenuKind::Submenu) {
      GtkWidget* sub = gtk_menu_new();
      if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      // Top entries are drawn at depth 1, so a submenu at depth 32 still appears but opens empty.
      // This bounds the recursion however the entries were put together.
      if (depth < kMaxDepth) fill(GTK_MENU_SHELL(sub), *item, depth + 1);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
    } else {
      // Each connection owns its Activation and frees it through free_activation when the widget
      // goes away. A submenu's own header gets no handler, as choosing it only opens the submenu.
      g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new Activation{item, app, window}, free_activation,
                            static_cast<GConnectFlags>(0));
    }
    return w;
  }
};

/// Destroys a widget from an idle callback.
gboolean destroy_later(gpointer widget) {
  gtk_widget_destroy(GTK_WIDGET(widget));
  // Makes the idle callback run once.
  return G_SOURCE_REMOVE;
}

/// A popped-up menu is destroyed once it closes, after its item's activation has run.
void on_popup_deactivate(GtkMenuShell* menu, gpointer) { g_idle_add(destroy_later, menu); }

/// The menu bar shown on one window.
struct WindowMenu {
  // A strong reference, so the bar can still be rebuilt when the resource table no longer holds
  // the menu.
  std::shared_ptr<MenuItem> menu;
  GtkWidget* bar = nullptr;  // weak pointer: cleared by GTK when the bar is destroyed
  // One reference is ours, released when the bar is rebuilt or the plug-in ends; the window holds
  // another.
  GtkAccelGroup* accel = nullptr;
};

// Carries out the menu commands. Entries live in the resource table; the plug-in itself only
// remembers which menu is the bar of which window.
class MenuPlugin final : public Plugin {
 public:
  std::string name() const override { return "menu"; }

  ~MenuPlugin() override {
    for (auto& [label, wm] : window_menus_) {
      // Without this, GTK would write null into freed memory when a bar is destroyed after the
      // plug-in.
      if (wm.bar) g_object_remove_weak_pointer(G_OBJECT(wm.bar), reinterpret_cast<gpointer*>(&wm.bar));
      if (wm.accel) g_object_unref(wm.accel);
    }
  }

  bool handle(InvokeCall& call) override {
    const std::string& c = call.command;
    static const std::set<std::string> kCommands = {
        "new",        "append",       "prepend",      "insert",          "remove",
        "remove_at",  "items",        "get",          "popup",           "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text",     "is_enabled",
        "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
        "is_checked", "set_checked",  "set_icon"};
    // Unknown names are turned away here, before run reads any argument and could answer with an
    // unrelated error.
    if (!kCommands.count(c)) return false;
    // run returns a value or an error on every path, so each accepted command is answered exactly
    // once, here.
    Result<Json> answer = run(call);
    if (answer) call.responder.resolve(std::move(*answer));
    else call.responder.reject(answer.error());
    return true;
  }

 private:
  /// Carries out one menu command; its answer or error text.
  Result<Json> run(InvokeCall& call) {
    const std::string& c = call.command;
    const Arguments args(call);
    ResourceTable& table = resources(call.app);

    // Refused before any argument is read, so the answer is the same whatever the page passes.
    if (c == "set_as_app_menu") return err("application menus are not available on Linux");
    if (c == "set_as_windows_menu_for_nsapp" || c == "set_as_help_menu_for_nsapp") {
      return err(c + " is only available on macOS");
    }
    if (c == "new") {
      auto name = args.text("kind");
      if (!name) return err(name.error());
      auto kind = kind_from_name(*name);
      if (!kind) return err(argument_error("kind", c, "unknown menu kind " + Json(*name).dump()));
      Builder b(table, c);
      auto options = args.optional("options");
      if (!options) return err(options.error());
      // Absent options are passed as null, which build takes as all defaults.
      auto item = b.build(*kind, *options ? **options : Json(nullptr), 0);
      if (!item) return err(item.error());
      b.commit();
      // Must follow commit, which assigns the resource id and, where none was given, the id.
      return Json{{"rid", (*item)->rid}, {"id", (*item)->id}};
    }
    if (c == "create_default") return create_default(table);

    // The commands from here on act on an existing entry named by "rid".
    auto rid = args.resource_id("rid");
    if (!rid) return err(rid.error());
    auto target = table.get_as<MenuItem>(*rid);
    if (!target) return err(target.error());
    // `target` holds a shared reference until run returns, so `m` stays valid while the menus are
    // edited.
    MenuItem& m = **target;

    if (c == "append" || c == "prepend" || c == "insert") {
      if (!m.is_container()) return err(not_a_container(m));
      std::size_t at = c == "prepend" ? 0 : m.items.size();
      if (c == "insert") {
        auto position = args.u64("position");
        if (!position) return err(position.error());
        const std::uint64_t p = *position;
        // A position equal to the entry count is allowed and means the end: with 3 entries, 0 to 3
        // are valid.
        if (p > m.items.size()) {
          return err("position " + std::to_string(p) + " is out of range: the menu has " +
                     std::to_string(m.items.size()) + " entries");
        }
        at = static_cast<std::size_t>(p);
      }
      auto items = args.required("items");
      if (!items) return err(items.error());
      Builder b(table, c);
      // Passing `m` lets elements refuse an entry that already contains it. Depth starts at 1
      // here, however deep `m` itself is nested.
      auto added = b.elements(**items, &m, 1);
      if (!added) return err(added.error());
      b.commit();
      // Inserted only after everything was read and committed, so a refused list leaves the menu
      // as it was. The entries keep the order of the list, also for prepend.
      m.items.insert(m.items.begin() + static_cast<std::ptrdiff_t>(at), added->begin(), added->end());
      return changed(call);
    }
    if (c == "remove") {
      if (!m.is_container()) return err(not_a_container(m));
      auto item = args.resource_id("item");
      if (!item) return err(item.error());
      // Looks at direct entries only and removes the first match; an entry listed twice stays in
      // the second place.
      for (auto it = m.items.begin(); it != m.items.end(); ++it) {
        if ((*it)->rid == *item) {
          m.items.erase(it);
          return changed(call);
        }
      }
      return err("menu entry " + std::to_string(*item) + " is not in menu " + std::to_string(m.rid));
    }
    if (c == "remove_at") {
      if (!m.is_container()) return err(not_a_container(m));
      auto position = args.u64("position");
      if (!position) return err(position.error());
      const std::uint64_t p = *position;
      // Past the end the answer is null and nothing changes, unlike insert, where a bad position
      // is an error.
      if (p >= m.items.size()) return Json(nullptr);
      // This copy keeps the entry alive after the erase, so it can still be described in the
      // answer.
      auto removed = m.items[static_cast<std::size_t>(p)];
      m.items.erase(m.items.begin() + static_cast<std::ptrdiff_t>(p));
      changed(call);
      return removed->describe();
    }
    if (c == "items") {
      if (!m.is_container()) return err(not_a_container(m));
      Json out = Json::array();
      // Direct entries only; the page asks again with a submenu's rid for the next level.
      for (const auto& child : m.items) out.push_back(child->describe());
      return out;
    }
    if (c == "get") {
      if (!m.is_container()) return err(not_a_container(m));
      auto id = args.text("id");
      if (!id) return err(id.error());
      // Unlike items, this searches all levels below the menu.
      const MenuItem* found = find_by_id(m, *id);
      return found ? found->describe() : Json(nullptr);
    }
    // Passes the shared pointer rather than `m`, because a window's bar keeps a reference to its
    // menu.
    if (c == "popup") return popup(call, target.value());
    if (c == "set_as_window_menu") return set_window_menu(call, target.value());

    if (c == "text") {
      if (m.kind == MenuKind::Menu) return err(lacks(m, "text"));
      return Json(m.text);
    }
    if (c == "set_text") {
      if (m.kind == MenuKind::Menu) return err(lacks(m, "text"));
      auto text = args.text("text");
      if (!text) return err(text.error());
      // Stored as given, even when empty: the default text of a predefined entry is filled in only
      // when the entry is built.
      m.text = std::move(*text);
      return changed(call);
    }
    if (c == "is_enabled" || c == "set_enabled") {
      // The same kinds that take no "enabled" option when built are refused here.
      if (m.kind == MenuKind::Menu || m.kind == MenuKind::Predefined) return err(lacks(m, "enabled state"));
      if (c == "is_enabled") return Json(m.enabled);
      auto enabled = args.flag("enabled");
      if (!enabled) return err(enabled.error());
      m.enabled = *enabled;
      return changed(call);
    }
    if (c == "is_checked" || c == "set_checked") {
      if (m.kind != MenuKind::Check) return err(lacks(m, "checked state"));
      if (c == "is_checked") return Json(m.checked);
      auto checked = args.flag("checked");
      if (!checked) return err(checked.error());
      // Only the entry is changed; the mark on screen follows when changed rebuilds the bar.
      m.checked = *checked;
      return changed(call);
    }
    if (c == "set_accelerator") {
      if (m.kind != MenuKind::Item && m.kind != MenuKind::Check && m.kind != MenuKind::Icon) {
        return err(lacks(m, "accelerator"));
      }
      // The key must be there; null takes the accelerator away.
      if (auto given = args.required("accelerator"); !given) return err(given.error());
      auto accelerator = args.optional_text("accelerator");
      if (!accelerator) return err(accelerator.error());
      if (!*accelerator) {
        m.accelerator.reset();
        return changed(call);
      }
      std::string text = std::move(**accelerator);
      // Checked before it is stored, so a bad shortcut leaves the old one in place.
      if (auto parsed = parse_accelerator(text); !parsed) return err(parsed.error());
      m.accelerator = text;
      return changed(call);
    }
    if (c == "set_icon") {
      if (m.kind != MenuKind::Icon) return err(lacks(m, "icon"));
      auto given = args.required("icon");
      if (!given) return err(given.error());
      if ((*given)->is_null()) {
        m.icon.reset();
        return changed(call);
      }
      // Used only for its icon lookup; no entries are built, so there is nothing to commit.
      Builder b(table, c);
      auto icon = b.icon_from(**given);
      if (!icon) return err(icon.error());
      m.icon = *icon;
      return changed(call);
    }
    // Reached only if a name is listed in kCommands but has no branch above.
    return err("Command " + c + " not found");
  }

  /// Error texts for a command that does not fit the entry's kind.
  static std::string not_a_container(const MenuItem& m) {
    // Reads like "MenuItem entry 7 holds no entries".
    return std::string(menu_kind_name(m.kind)) + " entry " + std::to_string(m.rid) + " holds no entries";
  }
  static std::string lacks(const MenuItem& m, const char* what) {
    return std::string(menu_kind_name(m.kind)) + " entry " + std::to_string(m.rid) + " has no " + what;
  }

  /// The first entry below `m` with that id.
  static const MenuItem* find_by_id(const MenuItem& m, const std::string& id) {
    // Depth first, in menu order; a shared submenu is searched once.
    std::vector<const MenuItem*> stack;
    // Pushed in reverse so that the first entry is popped first. For A (holding A1) and B the
    // stack starts as B, A, and the visits run A, A1, B.
    for (auto it = m.items.rbegin(); it != m.items.rend(); ++it) stack.push_back(it->get());
    std::set<const MenuItem*> seen;
    while (!stack.empty()) {
      const MenuItem* e = stack.back();
      stack.pop_back();
      if (!seen.insert(e).second) continue;
      if (e->id == id) return e;
      for (auto it = e->items.rbegin(); it != e->items.rend(); ++it) stack.push_back(it->get());
    }
    return nullptr;
  }

  /// A new menu of the usual predefined entries.
  Result<Json> create_default(ResourceTable& table) {
    // The default menu is written as the options a page would send, so it passes the same checks
    // and gets its ids the same way.
    auto predefined = [](const char* name) { return Json{{"kind", "Predefined"}, {"item", name}}; };
    auto submenu = [](const char* text, Json items) { return Json{{"kind", "Submenu"}, {"text", text}, {"items", items}}; };
    // Lists are written as Json::array: a braced list of one element is an array for one compiler
    // and a copy of the element for another.
    Json options{{"items",
                  Json::array({submenu("File", Json::array({predefined("CloseWindow"), predefined("Quit")})),
                               submenu("Edit", Json::array({predefined("Undo"), predefined("Redo"),
                                                            predefined("Separator"), predefined("Cut"),
                                                            predefined("Copy"), predefined("Paste"),
                                                            predefined("Separator"), predefined("SelectAll")})),
                               submenu("Window", Json::array({predefined("Minimize"), predefined("Maximize"),
                                                              predefined("Fullscreen")})),
                               submenu("Help", Json::array({predefined("About")}))})}};
    Builder b(table, "create_default");
    auto menu = b.build(MenuKind::Menu, options, 0);
    if (!menu) return err(menu.error());
    b.commit();
    return Json{{"rid", (*menu)->rid}, {"id", (*menu)->id}};
  }

  /// The window named by args.window (default: the calling window).
  static Result<std::string> window_label(const InvokeCall& call) {
    auto label = Arguments(call).optional_text("window");
    if (!label) return err(label.error());
    // A missing or null "window" means the window the call came from.
    return label->value_or(call.window_label);
  }

  /// Shows a menu on the window at the pointer or at the given position.
  Result<Json> popup(InvokeCall& call, const std::shared_ptr<MenuItem>& menu) {
    const Arguments args(call);
    if (!menu->is_container()) return err(not_a_container(*menu));
    auto label = window_label(call);
    if (!label) return err(label.error());
    GtkWindow* window = call.app.window(*label);
    if (!window) return err("window " + *label + " not found");
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A hidden window has nothing to place the menu against, so the call is refused.
    if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window))) return err("window " + *label + " is not shown");
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));

    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // A one-pixel anchor in window coordinates. With neither a position nor a pointer it stays at
    // the window's top left corner.
    GdkRectangle at{0, 0, 1, 1};
    auto given = args.optional("at");
    if (!given) return err(given.error());
    if (*given) {
      // A position {x, y} in physical pixels.
      if (!(*given)->is_object()) return args.fail("at", json_reader::invalid_type(**given, "struct Position"));
      const Arguments position = args.record_in("at", **given);
      auto px = position.f64("x");
      if (!px) return err(px.error());
      auto py = position.f64("y");
      if (!py) return err(py.error());
      // GTK places menus in logical pixels: an x of 300 on a display with scale 2 becomes 150.
      double x = *px / scale, y = *py / scale;
      // Must come before the casts, since converting a double outside the range of int is
      // undefined.
      if (x < -1e6 || x > 1e6 || y < -1e6 || y > 1e6) return args.fail("at", "position out of range");
      at.x = static_cast<int>(x);
      at.y = static_cast<int>(y);
    } else if (pointer) {
      // Already relative to this window and in logical pixels, so no scaling is applied.
      gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
    }

    // No accelerator group: the pop-up shows shortcuts but does not register them.
    Renderer render{call.app, *label, nullptr};
    GtkWidget* gtk_menu = gtk_menu_new();
    render.fill(GTK_MENU_SHELL(gtk_menu), *menu, 1);
    gtk_widget_show_all(gtk_menu);
    // Attaching ties the pop-up to the window, so it is destroyed with the window if that goes
    // first.
    gtk_menu_attach_to_widget(GTK_MENU(gtk_menu), GTK_WIDGET(window), nullptr);
    g_signal_connect(gtk_menu, "deactivate", G_CALLBACK(on_popup_deactivate), nullptr);
    // The call comes from the page, not from an input event: GTK is handed a press of the pointer
    // now, which tells it which device to grab for the menu.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    if (pointer) gdk_event_set_device(trigger, pointer);
    gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    // Answers as soon as the menu is up; the page learns of a choice through the menu event.
    return Json(nullptr);
  }

  /// Shows a menu as the window's menu bar; answers the one it replaces.
  Result<Json> set_window_menu(InvokeCall& call, const std::shared_ptr<MenuItem>& menu) {
    if (menu->kind != MenuKind::Menu) return err("only a Menu can be a window's menu bar");
    auto label = window_label(call);
    if (!label) return err(label.error());
    GtkWindow* window = call.app.window(*label);
    WebKitWebView* view = call.app.webview(*label);
    if (!window || !view) return err("window " + *label + " not found");

    // The window holds its web view directly until it first gets a menu bar; from then on a
    // vertical box holds the bar above the web view.
    GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(view));
    // True only the first time; later calls find the box made here and reuse it.
    if (box == GTK_WIDGET(window)) {
      box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      // Removing the web view drops the window's reference. Without this extra one the view could
      // be destroyed before the box takes it.
      g_object_ref(view);
      gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
      // Packed from the end and expanding, the view takes all the space the bar leaves.
      gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
      g_object_unref(view);
      gtk_container_add(GTK_CONTAINER(window), box);
      gtk_widget_show(box);
    } else if (!GTK_IS_BOX(box)) {
      // Also taken when the view has no parent at all.
      return err("window " + *label + " cannot hold a menu bar");
    }

    // Creates an empty record on first use. The reference stays good because map nodes do not
    // move, which the weak pointer to wm.bar relies on too.
    WindowMenu& wm = window_menus_[*label];
    // Described before the new menu replaces it; null if the window had none.
    Json previous = wm.menu ? wm.menu->describe() : Json(nullptr);
    wm.menu = menu;
    render_bar(call.app, *label, wm, window, box);
    return previous;
  }

  /// (Re)builds the menu bar of one window from its menu.
  void render_bar(const AppHandle& app, const std::string& label, WindowMenu& wm, GtkWindow* window, GtkWidget* box) {
    if (wm.bar) {
      GtkWidget* old = wm.bar;
      // The weak pointer is dropped with the address it was registered under, before the field is
      // cleared and the old bar destroyed.
      g_object_remove_weak_pointer(G_OBJECT(old), reinterpret_cast<gpointer*>(&wm.bar));
      wm.bar = nullptr;
      gtk_widget_destroy(old);
    }
    // A fresh group for each rebuild makes sure shortcuts of removed or changed entries stop
    // working.
    if (wm.accel) {
      gtk_window_remove_accel_group(window, wm.accel);
      g_object_unref(wm.accel);
    }
    wm.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, wm.accel);
    Renderer render{app, label, wm.accel};
    wm.bar = gtk_menu_bar_new();
    render.fill(GTK_MENU_SHELL(wm.bar), *wm.menu, 1);
    gtk_box_pack_start(GTK_BOX(box), wm.bar, FALSE, FALSE, 0);
    // The box lists the web view first, since it was packed earlier; this moves the bar to the
    // front of the list.
    gtk_box_reorder_child(GTK_BOX(box), wm.bar, 0);
    gtk_widget_show_all(wm.bar);
    // From here on, GTK sets wm.bar to null when the window and its bar are destroyed, and changed
    // then skips this record.
    g_object_add_weak_pointer(G_OBJECT(wm.bar), reinterpret_cast<gpointer*>(&wm.bar));
  }

  /// After a change of any menu entry: shown menu bars are rebuilt so they show the change.
  Result<Json> changed(InvokeCall& call) {
    // All shown bars are rebuilt without checking whether they contain the changed entry, since
    // entries can be shared. An open pop-up keeps the widgets it was made with.
    for (auto& [label, wm] : window_menus_) {
      GtkWindow* window = call.app.window(label);
      WebKitWebView* view = call.app.webview(label);
      if (!window || !view || !wm.bar) continue;
      GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(view));
      if (GTK_IS_BOX(box)) render_bar(call.app, label, wm, window, box);
    }
    // The answer of most editing commands, which simply return this call.
    return Json(nullptr);
  }

  // The records must keep their address while a bar is shown, because GTK holds a pointer to each
  // one's `bar` field.
  std::map<std::string, WindowMenu> window_menus_;  // main thread only
};

/// The GDK key value of a key name ("S", "F5", "Enter", "=").
unsigned key_value(const std::string& key) {
  // Keys are lower case because the name is lowered before the lookup; the values are GDK key
  // names, whose case matters.
  static const std::map<std::string, const char*> kNames = {
      {"enter", "Return"},     {"return", "Return"},   {"space", "space"},       {"tab", "Tab"},
      {"backspace", "BackSpace"}, {"delete", "Delete"}, {"escape", "Escape"},     {"esc", "Escape"},
      {"home", "Home"},        {"end", "End"},         {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},
      {"up", "Up"},            {"down", "Down"},       {"left", "Left"},         {"right", "Right"},
      {"arrowup", "Up"},       {"arrowdown", "Down"},  {"arrowleft", "Left"},    {"arrowright", "Right"},
      {"insert", "Insert"},    {"plus", "plus"},       {"minus", "minus"},       {"printscreen", "Print"},
  };
  std::string l = lower(key);
  if (auto it = kNames.find(l); it != kNames.end()) return gdk_keyval_from_name(it->second);
  // Takes F and one or two digits, so the number always fits an int. "F5" gives 5, while "F0" and
  // "F25" are refused below; a lone "F" is an ordinary letter.
  if (l.size() >= 2 && l[0] == 'f' && l.find_first_not_of("0123456789", 1) == std::string::npos && l.size() <= 3) {
    int n = std::stoi(l.substr(1));
    if (n >= 1 && n <= 24) return gdk_keyval_from_name(("F" + std::to_string(n)).c_str());
    return 0;
  }
  // One printable ASCII character other than the space, which has to be spelled "Space". Letters
  // become lower case, so "S" and "s" name the same key and Shift counts only as a modifier.
  if (key.size() == 1 && static_cast<unsigned char>(key[0]) > 0x20 && static_cast<unsigned char>(key[0]) < 0x7f) {
    return gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(key[0])));
  }
  // Zero tells parse_accelerator that the key is unknown.
  return 0;
}

}  // namespace

const char* menu_kind_name(MenuKind kind) {
  // These names are sent to the page and read back by kind_from_name, so each must stay distinct.
  switch (kind) {
    case MenuKind::Menu: return "Menu";
    case MenuKind::Submenu: return "Submenu";
    case MenuKind::Item: return "MenuItem";
    case MenuKind::Check: return "Check";
    case MenuKind::Icon: return "Icon";
    case MenuKind::Predefined: return "Predefined";
  }
  return "MenuItem";
}

// Identifies the entry only; text, state and children are asked for with commands of their own.
Json MenuItem::describe() const { return Json{{"rid", rid}, {"id", id}, {"kind", menu_kind_name(kind)}}; }

Result<Accelerator> parse_accelerator(std::string_view text) {
  auto invalid = [&](const std::string& why) { return err("invalid accelerator " + std::string(text) + ": " + why); };
  if (text.empty()) return invalid("no key");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the end so the last part is closed too. In "Ctrl++" the '+' at 4 ends
  // "Ctrl" and start becomes 5; the '+' at 5 sits at start and is kept, and the end at 6 yields
  // "+".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // A '+' right after a separator (or first) is the key itself, as in "Ctrl++".
    if (i == text.size() || (text[i] == '+' && i > start)) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // "Ctrl+" ends with an empty part and is refused here.
  if (parts.empty() || parts.back().empty()) return invalid("no key");
  Accelerator acc;
  // Everything before the last part must be a modifier; "Ctrl+Shift+S" sets the control and shift
  // bits and leaves "S" as the key. Naming a modifier twice changes nothing.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    // "CmdOrCtrl" means Control on this desktop, while a plain "Cmd" means the Super key.
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol") acc.modifiers |= GDK_CONTROL_MASK;
    else if (m == "cmd" || m == "command" || m == "super" || m == "meta") acc.modifiers |= GDK_SUPER_MASK;
    else if (m == "alt" || m == "option") acc.modifiers |= GDK_MOD1_MASK;
    else if (m == "shift") acc.modifiers |= GDK_SHIFT_MASK;
    else return invalid("unknown modifier " + parts[i]);
  }
  acc.key = key_value(parts.back());
  // GDK answers VoidSymbol for a key name it does not know, so both values mean failure.
  if (acc.key == 0 || acc.key == GDK_KEY_VoidSymbol) return invalid("unknown key " + parts.back());
  return acc;
}

std::unique_ptr<Plugin> make_menu_plugin() { return std::make_unique<MenuPlugin>(); }

}  // namespace framework::core
