/*
 * Answers the page's questions about the app's GTK windows, the monitors and the pointer, and
 * toggles maximizing. Commands that need no window are served first; the rest share one lookup of
 * the window, its GDK window, scale and state before a chain of branches picks the answer. GTK
 * works in logical pixels, so positions and sizes are multiplied by the scale on the way out, and
 * incoming points are divided by it. The theme is the one answer that may arrive after the handler
 * has returned, from a D-Bus callback.
 */
#include "framework/core/window.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "framework/app_core.h"
#include "framework/arguments.h"

namespace framework::core {
namespace {


/// {x, y} and {width, height} as the page reads them.
Json position(double x, double y) { return Json{{"x", x}, {"y", y}}; }
Json size(double w, double h) { return Json{{"width", w}, {"height", h}}; }

/// A monitor as the page sees it: geometry and work area in physical pixels.
Json monitor_json(GdkMonitor* monitor) {
  // A missing monitor becomes JSON null, so callers can pass a lookup's result straight in.
  if (!monitor) return nullptr;
  // With scale 2, a logical 1920x1080 monitor is reported as 3840x2160.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle g, w;
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &w);
  const char* model = gdk_monitor_get_model(monitor);
  Json out;
  out["name"] = model ? Json(model) : Json(nullptr);
  out["size"] = size(g.width * scale, g.height * scale);
  out["position"] = position(g.x * scale, g.y * scale);
  out["workArea"] = Json{{"position", position(w.x * scale, w.y * scale)}, {"size", size(w.width * scale, w.height * scale)}};
  out["scaleFactor"] = scale;
  return out;
}

/// The monitor whose geometry holds the point (logical coordinates), or null.
GdkMonitor* monitor_holding(GdkDisplay* display, int x, int y) {
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    // Right and bottom edges are exclusive, so neighbours do not overlap: with two 1920-wide
    // monitors side by side from 0, x = 1920 belongs to the second only.
    if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) return m;
  }
  return nullptr;
}

/// The theme from GTK's own settings.
std::string gtk_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get hands back a copy of the theme name, which is why it is freed below. It may be
  // null.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = theme_from_gtk_settings(prefer_dark, name ? name : "");
  g_free(name);
  return theme;
}

/// One pending portal query: the call to answer and the answer when the portal has no preference.
struct ThemeQuery {
  // Held by value, because the call that asked has already returned when the reply comes.
  Responder responder;
  std::string fallback;
};

/// The portal's answer: its colour scheme, or GTK's settings when it has none or fails.
void on_color_scheme(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes back the object allocated in answer_theme, so it is freed however the reply turns out.
  std::unique_ptr<ThemeQuery> query(static_cast<ThemeQuery*>(data));
  GError* error = nullptr;
  // On failure, including a timeout, reply is null and error is set; theme then stays empty and
  // the fallback is used.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  std::string theme;
  if (reply) {
    // The portal answers (v); some versions wrap the value in a second variant.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Each unwrapping returns a new reference, so the outer value is released before moving
    // inward. A doubly wrapped uint32 1 takes one pass and ends as "dark".
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    // A value of another type is ignored, which leaves the theme empty and leads to the fallback.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) theme = theme_from_color_scheme(g_variant_get_uint32(value));
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  query->responder.resolve(theme.empty() ? query->fallback : theme);
}

/// Answers the theme: the desktop portal's color scheme when a portal runs on the session bus,
/// GTK's settings otherwise.
void answer_theme(const Responder& responder) {
  // Worked out first because every path may need it: no bus address, no connection, or a portal
  // without a preference.
  std::string fallback = gtk_theme();
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return responder.resolve(fallback);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return responder.resolve(fallback);
  }
  // No auto-start: a desktop without a running portal answers at once instead of waiting for one.
  g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, on_color_scheme,
                         new ThemeQuery{responder, fallback});
  // Drops only this function's reference; the pending call keeps the connection alive until its
  // callback has run. That call gives up after 1000 ms, so the page is not left waiting on a
  // silent portal.
  g_object_unref(bus);
}

class WindowPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }

  // Returns false only for commands it does not serve; a failed query is rejected through the
  // responder and still returns true.
  bool handle(InvokeCall& call) override {
    const std::string& c = call.command;
    const Responder& r = call.responder;
    if (c == "get_all_windows") {
      Json labels = Json::array();
      if (AppCore* core = call.app.core()) {
        for (const auto& w : core->windows) labels.push_back(w.label);
      }
      return r.resolve(labels), true;
    }
    if (c == "activity_name" || c == "scene_identifier") {
      return r.reject(c + " is not available on Linux"), true;
    }
    if (c == "theme") return answer_theme(r), true;
    // Tested before the label is read, so a foreign command is passed on instead of being rejected
    // for its arguments.
    if (!is_window_query(c)) return false;

    const Arguments args(call);
    auto named = args.optional_text("label");
    if (!named) return r.reject(named.error()), true;
    // Without a label, the query is about the window that made the call.
    const std::string label = named->value_or(call.window_label);
    GtkWindow* window = call.app.window(label);
    if (!window) return r.reject("window " + label + " not found"), true;
    GtkWidget* widget = GTK_WIDGET(window);
    // Null until the widget is realized. The state flags are then zero, so fullscreen, minimized
    // and always-on-top answer false, and the position falls back to GTK's own value.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const int scale = gtk_widget_get_scale_factor(widget);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
    GdkDisplay* display = gtk_widget_get_display(widget);

    if (c == "scale_factor") return r.resolve(scale), true;
    if (c == "inner_position" || c == "outer_position") {
      int x = 0, y = 0;
      // The inner position is the origin of the window's own area on the screen; the outer one is
      // the corner of the frame, including the window manager's decorations.
      if (gdk && c == "inner_position") {
        gdk_window_get_origin(gdk, &x, &y);
      } else if (gdk) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
      } else {
        gtk_window_get_position(window, &x, &y);
      }
      return r.resolve(position(x * scale, y * scale)), true;
    }
    if (c == "inner_size" || c == "outer_size") {
      int w = 0, h = 0;
      gtk_window_get_size(window, &w, &h);
      if (c == "outer_size" && gdk) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        // The frame is used only if it is at least as large as the content: 800x600 inside an
        // 800x637 frame answers 800x637. Otherwise the inner size stands.
        if (frame.width >= w && frame.height >= h) {
          w = frame.width;
          h = frame.height;
        }
      }
      return r.resolve(size(w * scale, h * scale)), true;
    }
    if (c == "is_fullscreen") return r.resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0), true;
    if (c == "is_minimized") return r.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0), true;
    if (c == "is_maximized") return r.resolve(gtk_window_is_maximized(window) != FALSE), true;
    if (c == "is_focused") return r.resolve(gtk_window_is_active(window) != FALSE), true;
    if (c == "is_decorated") return r.resolve(gtk_window_get_decorated(window) != FALSE), true;
    // Both questions read the same GTK flag, and the maximize toggle below obeys it too.
    if (c == "is_resizable" || c == "is_maximizable") return r.resolve(gtk_window_get_resizable(window) != FALSE), true;
    // GTK offers no way to take the minimize button away, so every window can be minimized.
    if (c == "is_minimizable") return r.resolve(true), true;
    if (c == "is_closable") return r.resolve(gtk_window_get_deletable(window) != FALSE), true;
    if (c == "is_visible") return r.resolve(gtk_widget_get_visible(widget) != FALSE), true;
    if (c == "is_enabled") return r.resolve(gtk_widget_get_sensitive(widget) != FALSE), true;
    if (c == "is_always_on_top") return r.resolve((state & GDK_WINDOW_STATE_ABOVE) != 0), true;
    if (c == "title") {
      const char* title = gtk_window_get_title(window);
      // GTK returns null for a window without a title; the page gets an empty string.
      return r.resolve(title ? title : ""), true;
    }
    if (c == "current_monitor") {
      GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
      return r.resolve(monitor_json(m)), true;
    }
    if (c == "primary_monitor") return r.resolve(monitor_json(gdk_display_get_primary_monitor(display))), true;
    if (c == "available_monitors") {
      Json all = Json::array();
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      }
      return r.resolve(all), true;
    }
    if (c == "monitor_from_point") {
      auto px = args.f64("x");
      if (!px) return r.reject(px.error()), true;
      auto py = args.f64("y");
      if (!py) return r.reject(py.error()), true;
      // The page sends physical pixels while monitor geometry is logical: at scale 2, x = 3000 is
      // looked up as 1500.
      const double x = *px / scale;
      const double y = *py / scale;
      // Converting a double outside int's range is undefined, so far-off points are answered with
      // null before the casts below.
      if (x < -1e9 || x > 1e9 || y < -1e9 || y > 1e9) return r.resolve(nullptr), true;
      return r.resolve(monitor_json(monitor_holding(display, static_cast<int>(x), static_cast<int>(y)))), true;
    }
    if (c == "cursor_position") {
      GdkSeat* seat = gdk_display_get_default_seat(display);
      // A display may have no seat or no pointer, so both are checked before the position is read.
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return r.reject("failed to get the cursor position: no pointer device"), true;
      double x = 0, y = 0;
      gdk_device_get_position_double(pointer, nullptr, &x, &y);
      return r.resolve(position(x * scale, y * scale)), true;
    }
    if (c == "internal_toggle_maximize") {
      // A window that cannot be resized is left as it is, and the page still gets a plain success.
      if (gtk_window_get_resizable(window)) {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
      }
      return r.resolve(nullptr), true;
    }
    return false;
  }

 private:
  /// The commands that act on one window named by `label`.
  static bool is_window_query(const std::string& c) {
    // Keep this list in step with the branches in handle(): a name missing here never reaches its
    // branch, and one without a branch ends up as not handled.
    static const char* const kQueries[] = {
        "scale_factor",   "inner_position",   "outer_position",     "inner_size",      "outer_size",
        "is_fullscreen",  "is_minimized",     "is_maximized",       "is_focused",      "is_decorated",
        "is_resizable",   "is_maximizable",   "is_minimizable",     "is_closable",     "is_visible",
        "is_enabled",     "title",            "current_monitor",    "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "is_always_on_top", "internal_toggle_maximize"};
    for (const char* q : kQueries) {
      if (c == q) return true;
    }
    return false;
  }
};

}  // namespace

// The dark preference wins over the name. Otherwise the ending decides, in any ASCII case:
// "Adwaita-dark" is dark, while "Darkness" is light.
std::string theme_from_gtk_settings(bool prefer_dark, const std::string& theme_name) {
  if (prefer_dark) return "dark";
  std::string lower;
  for (char ch : theme_name) lower += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  auto ends_with = [&](const char* s) {
    std::string suffix(s);
    // The length test comes first because the subtraction would wrap around for a name shorter
    // than the suffix.
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return (ends_with("-dark") || ends_with(":dark")) ? "dark" : "light";
}

// Any value but 1 or 2, such as 0, gives an empty string, which tells on_color_scheme to use GTK's
// settings.
std::string theme_from_color_scheme(unsigned value) {
  if (value == 1) return "dark";
  if (value == 2) return "light";
  return "";
}

std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace framework::core
