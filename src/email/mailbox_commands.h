#pragma once
// The commands of a connected mailbox that reach its provider: synchronisation, folder listing
// with the saved choice marked, and the mailbox test; and the commit that stores a mailbox.

#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/json.h"
#include "base/result.h"
#include "src/command_handlers.h"
#include "src/email/graph_settings.h"
#include "src/email/imap_transport.h"
#include "src/email/state.h"

namespace email::commands {

/// The folders of a choice list marked by the saved selection (byte-for-byte equal ids).
struct MarkedFolder {
  std::string id;
  std::string name;
};

/// {"address", "syncSince", "folders": [{"id", "name", "checked"}]}: the provider's folders in its
/// order, checked exactly when the selection holds the id.
framework::Json folder_list_json(const std::string& address, const std::optional<std::string>& sync_since,
                                 const std::vector<MarkedFolder>& folders, const std::vector<std::string>& selection);

/// The mailbox's current folders with its saved choice marked.
base::Result<framework::Json> list_mailbox_folders(const framework::AppHandle& app, EmailState& state,
                                                        const std::string& account_id, const imap::Options& options,
                                                        const graph::Settings& graph);

/// Tests the stored secret against the provider and records the outcome as the account's status.
base::Result<void> test_mailbox(const framework::AppHandle& app, EmailState& state, const std::string& account_id,
                                     const imap::Options& options, const graph::Settings& graph);

/// Binds email_sync, email_list_mailbox_folders, email_test_mailbox and email_commit_mailbox, with
/// the IMAP connection options and the Microsoft settings they use.
void install_mailbox_commands(app::CommandHandlers& handlers, imap::Options options, graph::Settings graph = {});

}  // namespace email::commands
