#include "src/email/graph_commands.h"

#include <build_settings.h>

#include <cstdlib>
#include <map>
#include <utility>

#include "framework/plugins/opener.h"
#include "src/email/graph_folders.h"
#include "src/email/graph_request.h"

namespace email::commands {

namespace {

/// A compiled-in address; development builds take QUENDRA_TEST_{name} instead when it is set,
/// so the end-to-end tests reach the local fake servers.
std::string address_setting(const char* compiled, const char* test_variable) {
  // An empty variable counts as unset, and outside development builds the environment is not read
  // at all.
  if constexpr (build_settings::kDevelopment) {
    if (const char* v = std::getenv(test_variable); v && *v) return v;
  }
  return compiled;
}

}  // namespace

graph::Settings compiled_graph_settings() {
  graph::Settings s;
  s.login_base = address_setting(build_settings::kMsLoginBase, "QUENDRA_TEST_MS_LOGIN_BASE");
  s.graph_base = address_setting(build_settings::kMsGraphBase, "QUENDRA_TEST_MS_GRAPH_BASE");
  s.client_id = build_settings::kMsClientId;
  s.scope = build_settings::kMsScope;
  s.extra_ca_file = build_settings::kExtraCaFile;
  return s;
}

base::Result<framework::Json> begin_graph(const graph::Settings& given, const graph::BrowserOpener& open_browser,
                                               EmailState& state, std::chrono::milliseconds wait) {
  // The sign-in and the folder listing after it are one conversation.
  const graph::Settings settings = graph::conversation(given);
  auto signed_in = graph::sign_in(settings, open_browser, wait);
  if (!signed_in.ok()) return base::err(signed_in.error());
  auto listed = graph::list_choices(settings, signed_in->secret);
  if (!listed.ok()) return base::err(listed.error());
  auto pending_id = graph::random_uuid();
  if (!pending_id.ok()) return base::err(pending_id.error());
  auto parked = state.with_pending([&](std::map<std::string, PendingGraph>& pending) -> base::Result<void> {
    pending[*pending_id] = PendingGraph{signed_in->address, std::move(listed->second)};
    return {};
  });
  if (!parked.ok()) return base::err(parked.error());
  framework::Json folders = framework::Json::array();
  for (const graph::FolderChoice& choice : listed->first) folders.push_back(graph::choice_json(choice));
  framework::Json out = framework::Json::object();
  out["pendingId"] = *pending_id;
  out["address"] = signed_in->address;
  out["folders"] = std::move(folders);
  return out;
}

void install_graph_commands(app::CommandHandlers& handlers, graph::Settings settings) {
  // The handler owns its settings, so it does not depend on the caller's copy.
  handlers.set("email_begin_graph", [settings = std::move(settings)](const framework::AppHandle& app, const app::Args&) {
    return begin_graph(settings, framework::plugins::open_with_default_handler, app.state<EmailState>());
  });
}

}  // namespace email::commands
