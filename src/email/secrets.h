#pragma once
// The secret of each connected mailbox, kept in the operating system's secret store as a compact
// JSON text, one entry per account, never in the cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace email::secrets {

/// The IMAP login of a mailbox; `host` optionally carries a port.
struct ImapSecret {
  std::string username;
  std::string password;
  std::string host;
  bool operator==(const ImapSecret&) const = default;
};

/// The Microsoft identity platform's tokens of a mailbox; `expires_at` in UNIX seconds.
struct GraphSecret {
  std::string refresh_token;
  std::string access_token;
  std::int64_t expires_at = 0;
  bool operator==(const GraphSecret&) const = default;
};

}  // namespace email::secrets

namespace email {

/// The secret of one mailbox, tagged by kind ("imap" or "graph"); copies are deep.
using EmailSecret = std::variant<secrets::ImapSecret, secrets::GraphSecret>;

}  // namespace email

namespace email::secrets {

/// The secret-store service of every mailbox secret.
inline constexpr const char* kService = "tech.ostvik.quendra.email";

/// The secret-store entry of one account.
struct Entry {
  std::string service;
  std::string user;
};

/// The stored text of a secret: compact JSON, "kind" first, members in their fixed order.
std::string to_stored_text(const EmailSecret& secret);

/// Reads a stored text strictly; the JSON reader's description of the fault otherwise.
base::Result<EmailSecret> from_stored_text(std::string_view text);

/// The entry of the account (opening it touches no stored value).
base::Result<Entry> entry(const std::string& account_id);
/// The account's secret; absent when the store has none.
base::Result<std::optional<EmailSecret>> load(const std::string& account_id);
/// Creates or replaces the account's secret.
base::Result<void> save(const std::string& account_id, const EmailSecret& secret);
/// Removes the account's secret; no entry is no error.
base::Result<void> remove(const std::string& account_id);

}  // namespace email::secrets
