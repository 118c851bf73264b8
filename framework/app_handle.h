#pragma once
// The way into the framework that every command receives: folders, events, shared state, tasks and
// (on the main thread) the windows.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>

#include "framework/app_context.h"
#include "framework/json.h"
#include "framework/paths.h"
#include "base/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace framework {

class AppCore;
class EventHub;

/// Copyable handle on the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  /// A folder of the application or the user; "unknown path" when it cannot be determined.
  base::Result<std::filesystem::path> resolve(BaseDirectory dir) const;
  const AppPaths& paths() const;
  const AppContext& context() const;
  PermissionState& permissions() const;

  /// Sends a named event with a JSON payload to every page of every window; from any thread.
  void emit(std::string_view event, Json payload) const;
  /// Like emit, but an event a listener refuses (throws) only makes the warning "failed to emit
  /// {event} event: {why}": a progress report never stops the work it reports on.
  void emit_or_warn(std::string_view event, Json payload) const;
  /// Sends the event to the pages of the window with the given label only.
  void emit_to(std::string_view label, std::string_view event, Json payload) const;
  EventHub& events() const;

  /// The object registered for type T; throws std::logic_error when none was registered.
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_by_type(std::type_index(typeid(T))));
  }

  /// Starts work on the task runtime.
  void spawn(std::function<void()> task) const;
  /// Runs work on the main loop.
  void run_on_main(std::function<void()> fn) const;

  /// Main thread only: the window and web view with the label, or null.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* webview(std::string_view label) const;

  /// Ends the process with the exit code after the main loop has wound down (any thread).
  void exit(int code) const;
  /// Starts a fresh instance of the program and ends this one (any thread).
  void restart() const;

  AppCore* core() const { return core_.get(); }

 private:
  void* state_by_type(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

}  // namespace framework

namespace framework {

/// An application without windows or main loop, for tests of plug-ins and commands: folders,
/// state, tasks and events work (events go to `on_event` when given, on the emitting thread).
AppHandle make_headless_app(AppContext context,
                            std::function<void(std::string_view event, const Json& payload)> on_event = {});

/// Registers a state object on a headless application (tests only).
void register_state(const AppHandle& app, std::type_index type, std::shared_ptr<void> state);

}  // namespace framework
