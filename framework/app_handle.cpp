/*
 * Carries calls on a handle over to the shared core behind it, so copies of a handle all act on
 * the same application. A default-constructed handle has no core and must not be used for these
 * calls. Ending and restarting are posted to the main loop with their own shared pointer, which
 * keeps the core alive until the posted work has run. A headless application uses the same core,
 * without windows.
 */
#include "framework/app_handle.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "base/warning.h"
#include "framework/app_core.h"
#include "framework/main_thread.h"
#include "framework/task_runtime.h"

using base::Result;

namespace framework {

Result<std::filesystem::path> AppHandle::resolve(BaseDirectory dir) const { return core_->paths.resolve(dir); }

const AppPaths& AppHandle::paths() const { return core_->paths; }

const AppContext& AppHandle::context() const { return core_->context; }

PermissionState& AppHandle::permissions() const { return *core_->context.permissions; }

// The empty label addresses all windows instead of a single one.
void AppHandle::emit(std::string_view event, Json payload) const { core_->events.emit("", event, std::move(payload)); }

void AppHandle::emit_or_warn(std::string_view event, Json payload) const {
  try {
    emit(event, std::move(payload));
  } catch (const std::exception& e) {
    base::warn("failed to emit " + std::string(event) + " event: " + e.what());
  }
}

void AppHandle::emit_to(std::string_view label, std::string_view event, Json payload) const {
  core_->events.emit(label, event, std::move(payload));
}

EventHub& AppHandle::events() const { return core_->events; }

// The lookup needs the exact type used at registration: an object registered as a derived class is
// not found under its base. That match is what makes the cast in state() valid.
void* AppHandle::state_by_type(std::type_index type) const {
  auto it = core_->states.find(type);
  if (it == core_->states.end()) throw std::logic_error(std::string("no state registered for ") + type.name());
  return it->second.get();
}

void AppHandle::spawn(std::function<void()> task) const { spawn_task(std::move(task)); }

void AppHandle::run_on_main(std::function<void()> fn) const {
  // There is no main loop to post to, so the work runs on the calling thread and is finished on
  // return.
  if (core_->headless) {
    fn();
    return;
  }
  framework::run_on_main(std::move(fn));
}

GtkWindow* AppHandle::window(std::string_view label) const {
  WindowEntry* w = core_->window(label);
  return w ? w->window : nullptr;
}

WebKitWebView* AppHandle::webview(std::string_view label) const {
  WindowEntry* w = core_->window(label);
  return w ? w->view : nullptr;
}

void AppHandle::exit(int code) const {
  auto core = core_;
  framework::run_on_main([core, code] { core->quit(code); });
}

void AppHandle::restart() const {
  auto core = core_;
  framework::run_on_main([core] {
    char exe[4096];
    // readlink() adds no terminator, so one byte of the buffer is kept back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      // After an update replaced the program file, the link names the old file with " (deleted)".
      constexpr char kDeleted[] = " (deleted)";
      // For "/opt/app (deleted)", n is 18 and d is 10, so the text is cut at index 8, leaving
      // "/opt/app". Testing n > d keeps the comparison from starting before the buffer.
      const ssize_t d = sizeof kDeleted - 1;
      if (n > d && std::strcmp(exe + n - d, kDeleted) == 0) exe[n - d] = '\0';
      gchar* argv[] = {exe, nullptr};
      GError* error = nullptr;
      // If the new process cannot be started, the return skips quit() and this instance keeps
      // running.
      if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        base::warn(std::string("restart failed: ") + error->message);
        g_error_free(error);
        return;
      }
    }
    core->quit(0);
  });
}

AppHandle make_headless_app(AppContext context, std::function<void(std::string_view, const Json&)> on_event) {
  auto core = std::make_shared<AppCore>(std::move(context));
  core->headless = true;
  core->headless_event_sink = std::move(on_event);
  return AppHandle(core);
}

void register_state(const AppHandle& app, std::type_index type, std::shared_ptr<void> state) {
  app.core()->states[type] = std::move(state);
}

}  // namespace framework
