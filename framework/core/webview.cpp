#include "framework/core/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app_core.h"
#include "framework/arguments.h"

namespace framework::core {
namespace {

class WebviewPlugin final : public Plugin {
 public:
  std::string name() const override { return "webview"; }

  bool handle(InvokeCall& call) override {
    const std::string& c = call.command;
    const Responder& r = call.responder;
    if (c == "get_all_webviews") {
      Json all = Json::array();
      if (AppCore* core = call.app.core()) {
        // Each window holds one web view, labelled like its window.
        for (const auto& w : core->windows) all.push_back(Json{{"label", w.label}, {"windowLabel", w.label}});
      }
      return r.resolve(all), true;
    }
    if (c == "internal_toggle_devtools") {
      // Developer tools stay off in every build: the page must not be able to inspect or change
      // itself through them, so the toggle is accepted and does nothing.
      return r.resolve(nullptr), true;
    }
    if (c != "webview_position" && c != "webview_size") return false;

    auto named = Arguments(call).optional_text("label");
    if (!named) return r.reject(named.error()), true;
    const std::string label = named->value_or(call.webview_label);
    WebKitWebView* view = call.app.webview(label);
    if (!view) return r.reject("webview " + label + " not found"), true;
    GtkWidget* widget = GTK_WIDGET(view);
    const int scale = gtk_widget_get_scale_factor(widget);
    if (c == "webview_size") {
      GtkAllocation alloc;
      gtk_widget_get_allocation(widget, &alloc);
      if (!gtk_widget_get_realized(widget)) alloc.width = alloc.height = 0;
      return r.resolve(Json{{"width", alloc.width * scale}, {"height", alloc.height * scale}}), true;
    }
    int x = 0, y = 0;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (top && top != widget && gtk_widget_get_realized(widget)) gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    return r.resolve(Json{{"x", x * scale}, {"y", y * scale}}), true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_webview_plugin() { return std::make_unique<WebviewPlugin>(); }

}  // namespace framework::core
