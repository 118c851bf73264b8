#pragma once
// The e-mail commands of the page that need no mail provider, and the account helpers that the
// provider commands share.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/json.h"
#include "base/result.h"
#include "src/command_handlers.h"
#include "src/email/cache.h"
#include "src/email/state.h"

namespace email::commands {

/// The shortest synchronisation interval a mailbox may have, in seconds.
inline constexpr std::int64_t kMinIntervalSecs = 300;

/// Binds every e-mail command that this build carries.
void install(app::CommandHandlers& handlers);

/// The account row whose id equals `account_id` byte for byte; "mailbox not found" otherwise.
base::Result<cache::AccountRow> find_account(const framework::AppHandle& app, EmailState& state,
                                                  const std::string& account_id);

/// The account's stored secret; "mailbox secret is missing" when the store has none.
base::Result<EmailSecret> stored_secret(const std::string& account_id);

/// What a stored mailbox is made of: its row, its secret and its chosen folder ids.
struct StoredMailbox {
  cache::AccountRow row;
  EmailSecret secret;
  std::vector<std::string> selection;
};

/// The row, the secret and the selection of a mailbox, read in that order; the first failure's text.
base::Result<StoredMailbox> stored_mailbox(const framework::AppHandle& app, EmailState& state,
                                                const std::string& account_id);

/// The status record of the account, as `email_list_accounts` answers it.
base::Result<framework::Json> account_status(const framework::AppHandle& app, EmailState& state,
                                                  const std::string& account_id);

/// {"id", "provider", "address", "intervalSecs", "lastSyncAt", "status", "running": false}.
framework::Json status_json(const cache::AccountRow& row);

/// True when the account is due for a synchronisation at `now_ms` (saturating arithmetic).
bool sync_due(const cache::AccountRow& row, std::int64_t now_ms);

}  // namespace email::commands
