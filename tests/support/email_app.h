#pragma once
// The e-mail side of the application on a headless application, for the tests and benchmarks that
// call the e-mail commands as the page would: a temporary home, the application's identity, the
// e-mail state and commands bound, and calls by command name.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/app_handle.h"
#include "src/command_handlers.h"
#include "src/email/commands.h"
#include "src/email/state.h"

namespace test_support {

/// A fresh folder "/tmp/{prefix}-XXXXXX" that HOME points at, with XDG_DATA_HOME at its "data"
/// folder; removed with the object.
class TemporaryHome {
 public:
  explicit TemporaryHome(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  ~TemporaryHome() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

/// The application's identity as start-up gives it, without a window.
inline framework::AppContext email_app_context() {
  framework::AppContext ctx;
  ctx.configuration.identifier = "tech.ostvik.quendra";
  return ctx;
}

/// Registers the e-mail state on `app` and binds the e-mail commands every mailbox kind shares;
/// answers the state.
inline std::shared_ptr<email::EmailState> add_email(const framework::AppHandle& app, app::CommandHandlers& handlers) {
  auto state = std::make_shared<email::EmailState>();
  framework::register_state(app, typeid(email::EmailState), state);
  email::commands::install(handlers);
  return state;
}

/// Calls the command bound to `name` with its arguments in the dispatcher's order.
inline app::Outcome call_command(const framework::AppHandle& app, const app::CommandHandlers& handlers,
                                 const std::string& name, std::vector<app::ArgValue> args) {
  const app::Handler* handler = handlers.find(name);
  if (!handler) return base::err("unbound " + name);
  return (*handler)(app, app::Args(std::move(args)));
}

/// A headless application with the e-mail state and commands bound; the caller adds the commands
/// of the mailbox kinds it needs.
struct EmailApp {
  EmailApp() : app(framework::make_headless_app(email_app_context())), state(add_email(app, handlers)) {}

  app::Outcome call(const std::string& name, std::vector<app::ArgValue> args = {}) const {
    return call_command(app, handlers, name, std::move(args));
  }

  framework::AppHandle app;
  app::CommandHandlers handlers;
  std::shared_ptr<email::EmailState> state;
};

}  // namespace test_support
