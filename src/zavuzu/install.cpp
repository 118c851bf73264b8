// Binds the portal commands to their names for the dispatcher.
#include "src/zavuzu/commands.h"
#include "src/zavuzu/import.h"
#include "src/zavuzu/sync.h"

namespace zavuzu::commands {

// Each handler takes its arguments by position and fetches the shared ZavuzuState from the app
// handle at the time of the call, so nothing is captured here.
void install(app::CommandHandlers& handlers) {
  handlers.set("zavuzu_get_status", [](const framework::AppHandle&, const app::Args&) { return get_status(); });
  handlers.set("zavuzu_save_credentials", [](const framework::AppHandle& app, const app::Args& args) {
    return save_credentials(app.state<ZavuzuState>(), args.text(0), args.text(1));
  });
  handlers.set("zavuzu_clear_credentials", [](const framework::AppHandle& app, const app::Args&) {
    return clear_credentials(app.state<ZavuzuState>());
  });
  handlers.set("zavuzu_save_preferences",
               [](const framework::AppHandle&, const app::Args& args) { return save_preferences(args.flag(0)); });
  handlers.set("zavuzu_test_connection", [](const framework::AppHandle& app, const app::Args&) {
    return test_connection(app.state<ZavuzuState>());
  });
  // The two runs hold the portal lock from before their first event until after their last.
  handlers.set("zavuzu_sync", [](const framework::AppHandle& app, const app::Args& args) -> app::Outcome {
    // The options are parsed before the lock is taken, so a malformed call is answered without
    // waiting for a run in progress.
    auto options = sync::parse_sync_options(args.record(0));
    if (!options) return base::err("invalid args `options` for command `zavuzu_sync`: " + options.error());
    // The guard is a local, so the client stays locked through run_sync and is released on every
    // return below.
    auto guard = app.state<ZavuzuState>().lock();
    auto r = sync::run_sync(app, guard.client(), std::move(*options));
    if (!r) return base::err(r.error().message);
    // Success carries no data and answers null.
    return framework::Json(nullptr);
  });
  handlers.set("zavuzu_import_active_processes", [](const framework::AppHandle& app, const app::Args&) -> app::Outcome {
    // The client is reached only through the guard, which must outlive run_import.
    auto guard = app.state<ZavuzuState>().lock();
    auto r = import::run_import(app, guard.client());
    if (!r) return base::err(r.error().message);
    return framework::Json(nullptr);
  });
}

}  // namespace zavuzu::commands
