#include "framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "framework/app_core.h"
#include "framework/bridge.h"
#include "framework/core/app.h"
#include "framework/core/event.h"
#include "framework/core/image.h"
#include "framework/core/menu.h"
#include "framework/core/path.h"
#include "framework/core/resources.h"
#include "framework/core/webview.h"
#include "framework/core/window.h"
#include "framework/downloads.h"
#include "framework/main_thread.h"
#include "framework/web_extension_host.h"

using base::Result;
using base::err;

namespace framework {

// `paths` reads the member `context`, not the moved-from parameter, so `context` must stay
// declared before `paths` in the class.
AppCore::AppCore(AppContext ctx)
    : context(std::move(ctx)), paths(context.configuration.identifier), events(*this) {
  // AppHandle::permissions() dereferences this pointer without a test, so a context that brings no
  // state gets an empty one.
  if (!context.permissions) context.permissions = std::make_shared<PermissionState>();
}

AppCore::~AppCore() {
  if (download_handler) g_signal_handler_disconnect(webkit_web_context_get_default(), download_handler);
}

WindowEntry::WindowEntry() = default;
WindowEntry::WindowEntry(WindowEntry&&) noexcept = default;
WindowEntry& WindowEntry::operator=(WindowEntry&&) noexcept = default;
WindowEntry::~WindowEntry() = default;

// Searches in list order, so when two plug-ins share a name the earlier one, such as a core
// plug-in, is found.
Plugin* AppCore::plugin(std::string_view name) const {
  for (const auto& p : plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

// The result points into the `windows` vector, so adding a window can invalidate it; do not keep
// it.
WindowEntry* AppCore::window(std::string_view label) {
  for (auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// Clearing the flag means a second call only changes the exit code and does not call
// gtk_main_quit() again.
void AppCore::quit(int code) {
  exit_code = code;
  if (loop_running) {
    loop_running = false;
    gtk_main_quit();
  }
}

struct AppBuilder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  SetupHook setup;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
// Parts is complete only in this file, so the moves and the destructor, which may delete it, have
// to be defined here.
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

// A second object of the same type replaces the first.
AppBuilder& AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  parts_->states[type] = std::move(state);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context) {
  mark_main_thread();
  // Unlike gtk_init(), this returns false when no display can be opened instead of ending the
  // process, so the caller gets an error.
  if (!gtk_init_check(nullptr, nullptr)) return err("the window toolkit could not start (no display?)");

  auto core = std::make_shared<AppCore>(std::move(context));
  core->states = std::move(parts_->states);
  core->handler = std::move(parts_->handler);
  core->setup = std::move(parts_->setup);

  // The core abilities first, in their fixed order, then the registered plug-ins.
  core->plugins.push_back(core::make_path_plugin());
  core->plugins.push_back(core::make_event_plugin());
  core->plugins.push_back(core::make_window_plugin());
  core->plugins.push_back(core::make_webview_plugin());
  core->plugins.push_back(core::make_app_plugin());
  core->plugins.push_back(core::make_resources_plugin());
  core->plugins.push_back(core::make_image_plugin());
  core->plugins.push_back(core::make_menu_plugin());
  for (auto& p : parts_->plugins) core->plugins.push_back(std::move(p));

  AppHandle handle(core);
  // The list is complete before the first init(), but plug-ins further down it are not initialised
  // yet. The first failure abandons the build.
  for (auto& p : core->plugins) {
    const auto& sections = core->context.configuration.plugins;
    auto it = sections.find(p->name());
    // A plug-in without a configuration section receives a null JSON value.
    const Json config = it == sections.end() ? Json() : it->second;
    auto r = p->init(handle, config);
    if (!r) return err("plugin " + p->name() + " failed to initialize: " + r.error());
  }
  return std::make_unique<App>(core);
}

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::~App() = default;

AppHandle App::handle() const { return AppHandle(core_); }

namespace {

// FALSE lets GTK carry on with its default handling, which destroys the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  core->quit(0);
  return FALSE;
}

void create_window(const std::shared_ptr<AppCore>& core, const WindowConfig& config) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  if (core->context.window_icon && core->context.window_icon->rgba) {
    const RawIcon& icon = *core->context.window_icon;
    // The pixels are referred to in place: nothing is decoded or copied.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A page coming back from the history is loaded afresh, so its bridge is made for it again: the
  // bridge of a document kept in a page cache would have ended when another document came.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);

  std::vector<std::string> scripts;
  for (const auto& p : core->plugins) {
    for (auto& s : p->page_scripts()) scripts.push_back(std::move(s));
  }
  WindowEntry entry;
  entry.label = config.label;
  entry.window = GTK_WINDOW(window);
  entry.view = WEBKIT_WEB_VIEW(view);
  entry.bridge = std::make_unique<Bridge>(*core, core, entry.view, config.label, scripts);
  entry.downloads = std::make_unique<DownloadGuard>(*core, entry.view);
  core->windows.push_back(std::move(entry));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), core.get());
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), core->context.start_url().text.c_str());
}

}  // namespace

int App::run() {
  if (auto loaded = load_web_extension(*core_); !loaded) {
    std::fprintf(stderr, "error: %s\n", loaded.error().c_str());
    return 1;
  }
  if (!core_->download_handler) core_->download_handler = guard_context_downloads(*core_);
  for (const auto& config : core_->context.configuration.windows) create_window(core_, config);
  if (core_->setup) {
    auto r = core_->setup(AppHandle(core_));
    if (!r) {
      std::fprintf(stderr, "error while running the set-up step: %s\n", r.error().c_str());
      return 1;
    }
  }
  core_->loop_running = true;
  gtk_main();
  return core_->exit_code;
}

}  // namespace framework
