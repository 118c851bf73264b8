// The framework's core catalogues: per core plug-in an allow and a deny permission for every command
// and a default set of the commands the page may use, plus "core" whose default set names them all.

#include "config/permissions.h"

namespace config {
namespace {

/// One core plug-in: the commands of its default set (in member order) and those left out of it.
struct CorePlugin {
  // Written without the "core:" prefix, which is added for the catalogue key and stripped again
  // when command keys are formed: "path" gives the catalogue "core:path" and keys such as
  // "plugin:path|resolve".
  std::string name;
  // The order here becomes the member order of the default set, and so the order in which
  // resolution adds the grants.
  std::vector<std::string> granted;
  // Left out of the default set, but not denied: these commands get an allow and a deny permission
  // like the others, and a capability can still grant one by naming it, as in
  // "core:window:allow-close".
  std::vector<std::string> refused;
};

/// The nine core plug-ins the catalogues describe.
std::vector<CorePlugin> core_plugins() {
  // A plug-in added here gets its own catalogue, but "core:default" reaches it only once its name
  // is also in the list at the end of core_catalogues.
  return {
      {"app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"},
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
       {}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
       {}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
       {"center",
        "close",
        "create",
        "destroy",
        "hide",
        "maximize",
        "minimize",
        "request_user_attention",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "toggle_maximize",
        "unmaximize",
        "unminimize"}},
  };
}

}  // namespace

// The result is later merged into a map that already holds the application's manifest.
// std::map::merge leaves out an entry whose key is already present, so the names built here must
// differ from the manifest's key.
std::map<std::string, framework::Catalogue> core_catalogues() {
  std::map<std::string, framework::Catalogue> out;
  for (const CorePlugin& p : core_plugins()) {
    framework::Catalogue catalogue;
    for (const auto& c : p.granted) add_command_permissions(catalogue, c);
    // Both lists are defined in the same way; only the default set below tells them apart. For
    // "app", 8 granted and 7 refused commands give 30 permissions and a default set of 8 members.
    for (const auto& c : p.refused) add_command_permissions(catalogue, c);
    catalogue.default_set = allow_set("default", "The " + p.name + " commands a page may use.", p.granted);
    out["core:" + p.name] = std::move(catalogue);
  }

  // Holds no permissions or named sets of its own, so "default" is the only identifier that
  // resolves in it.
  framework::Catalogue core;
  framework::PermissionSet all;
  all.identifier = "default";
  all.description = "The default sets of every core plug-in.";
  // Each member carries its full catalogue name, because a bare "default" would be looked up in
  // "core" again and the set would contain itself. Resolution splits at the last colon:
  // "core:path:default" becomes catalogue "core:path" and identifier "default", whose members such
  // as "allow-resolve" are then found in "core:path". Each name must match one from core_plugins,
  // or resolving "core:default" fails with an unknown catalogue. The order of the names is the
  // order in which the plug-ins' grants are added.
  for (const char* name : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    all.members.push_back("core:" + std::string(name) + ":default");
  core.default_set = std::move(all);
  out["core"] = std::move(core);
  return out;
}

}  // namespace config
