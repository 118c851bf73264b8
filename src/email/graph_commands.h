#pragma once
// The Microsoft 365 commands of the page: the sign-in that parks a mailbox for its commit, and the
// Microsoft settings of this build.

#include <chrono>

#include "framework/json.h"
#include "base/result.h"
#include "src/command_handlers.h"
#include "src/email/graph_settings.h"
#include "src/email/ms_signin.h"
#include "src/email/state.h"

namespace email::commands {

/// The Microsoft addresses, client id, scope and extra trusted CA compiled into this build
/// (development builds: the addresses of QUENDRA_TEST_MS_LOGIN_BASE and QUENDRA_TEST_MS_GRAPH_BASE
/// when set).
graph::Settings compiled_graph_settings();

/// Signs in through the browser, lists the folders and parks the mailbox under a new pending id;
/// answers {"pendingId", "address", "folders"}.
base::Result<framework::Json> begin_graph(const graph::Settings& settings, const graph::BrowserOpener& open_browser,
                                               EmailState& state,
                                               std::chrono::milliseconds wait = graph::kSignInWait);

/// Binds `email_begin_graph` with these settings; the browser is the desktop's default handler.
void install_graph_commands(app::CommandHandlers& handlers, graph::Settings settings);

}  // namespace email::commands
