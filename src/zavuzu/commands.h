#pragma once
// The portal commands of the page: status, credentials, preference and the connection test.

#include "src/command_handlers.h"
#include "src/zavuzu/state.h"

namespace zavuzu::commands {

/// Binds every portal command that this build carries.
void install(app::CommandHandlers& handlers);

/// zavuzu_get_status: {"configured","username","fetchUnread"}; never takes the portal lock.
app::Outcome get_status();
/// zavuzu_save_credentials: stores them, then resets the session under the lock.
app::Outcome save_credentials(ZavuzuState& state, const std::string& username, const std::string& password);
/// zavuzu_clear_credentials: deletes them, then resets the session under the lock.
app::Outcome clear_credentials(ZavuzuState& state);
/// zavuzu_save_preferences: stores the preference; no lock.
app::Outcome save_preferences(bool fetch_unread);
/// zavuzu_test_connection: {"ok":true} or {"ok":false,"code","message"}, under the lock throughout.
app::Outcome test_connection(ZavuzuState& state);

}  // namespace zavuzu::commands
