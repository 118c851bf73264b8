#pragma once
// The Microsoft 365 side of the mailbox commands, as the provider-independent code calls it: the
// synchronisation of a run, the folder listing and the mailbox test. Each takes the stored secret
// and answers the secret as it stands afterwards (its access token possibly renewed), which the
// caller stores.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "src/email/fetched.h"
#include "src/email/graph_settings.h"
#include "src/email/graph_sync.h"
#include "src/email/secrets.h"

namespace email::graph {

/// What one synchronisation call gives: the items in fetch order, one cursor per stepped folder
/// (an empty text for a finished backfill) and the secret after the call.
using MailboxSync = SyncResult;

/// One folder of the mailbox as listed: its id and its display path.
struct ListedFolder {
  std::string id;
  std::string name;
};

/// Synchronises the selected folders with their stored cursors, at most `limit` items in all.
base::Result<MailboxSync> sync_mailbox(const Settings& settings, const EmailSecret& secret, const std::vector<std::string>& selection,
                                            const std::vector<std::pair<std::string, std::optional<std::string>>>& stored,
                                            const std::optional<std::string>& since, std::size_t limit);

/// The mailbox's folders in listing order, with the secret after the call.
base::Result<std::pair<std::vector<ListedFolder>, EmailSecret>> mailbox_folders(const Settings& settings,
                                                                                       const EmailSecret& secret);

/// Proves that the secret still reaches the mailbox; the secret after the call.
base::Result<EmailSecret> test_mailbox(const Settings& settings, const EmailSecret& secret);

}  // namespace email::graph
