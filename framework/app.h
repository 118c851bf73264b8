#pragma once
// The application builder and the running application.

#include <functional>
#include <memory>
#include <typeindex>
#include <vector>

#include "framework/app_context.h"
#include "framework/app_handle.h"
#include "framework/plugin.h"
#include "base/result.h"

namespace framework {

/// The single handler of application (non-plug-in) commands. Returns false when it knows no
/// command of that name; it then must not have answered, and the framework answers "not found".
using CommandHandler = std::function<bool(InvokeCall&)>;
using SetupHook = std::function<base::Result<void>(const AppHandle&)>;

class App;

/// Collects plug-ins, state objects, the command handler and the set-up step.
class AppBuilder {
 public:
  AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;
  ~AppBuilder();

  /// Registers a plug-in; plug-ins are initialised in registration order.
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  /// Registers a shared state object by its type.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);

  /// Initialises the window toolkit on this thread, adds the core plug-ins and initialises every
  /// plug-in in order. An error text when any of this fails.
  base::Result<std::unique_ptr<App>> build(AppContext context);

 private:
  AppBuilder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

/// The built application; run() owns the main thread until the process ends.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  ~App();
  /// Creates the configured windows, opens the start page, calls the set-up step and runs the main
  /// loop. Returns the exit code once the loop has ended.
  int run();
  AppHandle handle() const;

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace framework
