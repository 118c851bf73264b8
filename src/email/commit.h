#pragma once
// Storing a mailbox the page has set up: its secret in the secret store, then its account rows.

#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/json.h"
#include "base/result.h"
#include "src/email/state.h"

namespace email::commands {

/// What the page commits; none (or blank) `account_id` makes a new mailbox.
struct MailboxCommit {
  std::optional<std::string> account_id;
  std::optional<std::string> pending_id;
  std::string provider;
  std::string address;
  std::string host;
  std::string username;
  std::string password;
  std::optional<std::string> sync_since;
  std::vector<std::string> folder_ids;
};

/// Checks the commit, stores the secret and the rows, and answers the mailbox's status record.
/// Contacts no server. A failed database step puts back what the secret store held before.
base::Result<framework::Json> email_commit_mailbox(const framework::AppHandle& app, EmailState& state,
                                                        MailboxCommit commit);

/// A random version-4 UUID in hyphenated lower-case text.
std::string random_uuid();

}  // namespace email::commands
