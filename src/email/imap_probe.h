#pragma once
// The IMAP login details of a mailbox being set up or edited, and the probe command that logs in
// with them and answers the server's folders as choices.

#include <optional>
#include <string>

#include "framework/json.h"
#include "base/result.h"
#include "src/command_handlers.h"
#include "src/email/imap.h"

namespace email::commands {

/// What an IMAP login uses: the host text (optionally with a port), the user name and the password.
struct LoginParts {
  std::string host;
  std::string username;
  std::string password;
  bool operator==(const LoginParts&) const = default;
};

/// The login from what the user typed: trimmed, a blank host taken from the address's domain, and
/// an empty password (when editing `account_id`) taken from the stored secret, for its own host only.
base::Result<LoginParts> imap_login_parts(const std::string& address, const std::string& host,
                                               const std::string& username, const std::string& password,
                                               const std::optional<std::string>& account_id);

/// Logs in with the typed details and answers the folders as [{"id", "name", "checked"}].
base::Result<framework::Json> probe_imap(const std::string& address, const std::string& host,
                                              const std::string& username, const std::string& password,
                                              const std::optional<std::string>& account_id,
                                              const imap::Options& options);

/// The IMAP connection options of this build (its extra trusted CA, the standard bounds).
imap::Options compiled_imap_options();

/// Binds `email_probe_imap` with these connection options.
void install_imap_probe(app::CommandHandlers& handlers, imap::Options options);

}  // namespace email::commands
