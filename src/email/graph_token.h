#pragma once
// The tokens of a Microsoft 365 mailbox: the secret made from a token answer, the access token of
// a secret, its renewal through the refresh-token grant, and the percent-encoding of form values.

#include <string>
#include <string_view>

#include "base/result.h"
#include "src/email/graph_request.h"
#include "src/email/graph_settings.h"
#include "src/email/secrets.h"

namespace email::graph {

/// An access token with this many seconds or fewer to live is renewed before use.
inline constexpr std::int64_t kRefreshMargin = 60;

/// The error of every Graph operation handed an IMAP secret.
inline constexpr const char* kNotGraph = "mailbox is not a Microsoft 365 account";

/// Percent-encodes every byte but ASCII letters, digits and "-._~" (a blank becomes "%20").
std::string urlencoding(std::string_view text);

/// now + seconds, held inside the signed 64-bit range.
std::int64_t expiry_after(std::int64_t now, std::int64_t seconds);

/// The Graph secret of a fresh token answer: no refresh token gives the empty text.
EmailSecret secret_from_token(const Settings& settings, TokenResponse token);

/// A copy of the secret's access token; kNotGraph for an IMAP secret.
base::Result<std::string> access_of(const EmailSecret& secret);

/// A secret fit for use and its access token.
struct FreshAccess {
  EmailSecret secret;
  std::string access_token;
};

/// ensure_fresh, then access_of: the renewed secret and its token, or the first failure's text.
base::Result<FreshAccess> fresh_access(const Settings& settings, const EmailSecret& secret);

/// The secret unchanged when it is an IMAP one or lives more than 60 seconds more; otherwise the
/// secret renewed through the token endpoint (an answer without refresh token keeps the old one).
base::Result<EmailSecret> ensure_fresh(const Settings& settings, EmailSecret secret);

}  // namespace email::graph
