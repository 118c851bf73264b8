#pragma once
// The running application's shared core (framework-internal): context, folders, state registry,
// plug-ins, windows and event delivery. Reached by plug-ins through AppHandle.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/app.h"
#include "framework/app_context.h"
#include "framework/events.h"
#include "framework/paths.h"
#include "framework/plugin.h"

namespace framework {

class Bridge;
class DownloadGuard;

/// One window with its web view, the bridge serving its pages and the guard of its downloads.
struct WindowEntry {
  WindowEntry();
  WindowEntry(WindowEntry&&) noexcept;
  WindowEntry& operator=(WindowEntry&&) noexcept;
  ~WindowEntry();

  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<DownloadGuard> downloads;
};

class AppCore {
 public:
  explicit AppCore(AppContext context);
  ~AppCore();

  AppContext context;
  AppPaths paths;
  EventHub events;
  bool headless = false;
  std::function<void(std::string_view, const Json&)> headless_event_sink;

  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::unique_ptr<Plugin>> plugins;  // core plug-ins first, then the registered ones
  CommandHandler handler;
  SetupHook setup;
  std::vector<WindowEntry> windows;  // main thread only
  int exit_code = 0;
  bool loop_running = false;
  unsigned long download_handler = 0;  // the web context's download-started, while windows run

  /// The running plug-in with that name, or null.
  Plugin* plugin(std::string_view name) const;
  WindowEntry* window(std::string_view label);
  /// Ends the main loop with the exit code (main thread).
  void quit(int code);
};

}  // namespace framework
