// Binds the portal commands to their names for the dispatcher.
#include "src/zavuzu/commands.h"

namespace zavuzu::commands {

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
}

}  // namespace zavuzu::commands
