#pragma once
// The browser sign-in of a Microsoft 365 mailbox: the authorization-code grant with PKCE (S256)
// and a loopback redirect. A listener on 127.0.0.1 answers only "/callback" and only a callback
// that returns the `state` sent ends its wait: a refusal is reported, anything else is answered
// 400 and the wait goes on. The wait is bounded and the listener is freed on every path.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "base/result.h"
#include "src/email/graph_settings.h"
#include "src/email/secrets.h"

namespace email::graph {

/// The longest wait for the browser to come back.
inline constexpr std::chrono::minutes kSignInWait{10};

/// Opens an address in the user's web browser.
using BrowserOpener = std::function<base::Result<void>(const std::string& url)>;

/// `n` bytes from the operating system's random source.
base::Result<std::string> rand_bytes(std::size_t n);

/// Base64 with the URL-safe alphabet and no padding.
std::string base64url(std::string_view bytes);

/// The PKCE challenge of a verifier: base64url(SHA-256(verifier)).
std::string pkce_challenge(std::string_view verifier);

/// A random version-4 UUID in lower-case hyphenated form.
base::Result<std::string> random_uuid();

/// The decoded value of query parameter `name` in the request line of a raw HTTP request.
std::optional<std::string> query_param(std::string_view request, std::string_view name);

/// What the sign-in listener makes of one request head, given the `state` it sent.
struct CallbackReading {
  enum class Kind {
    other_path,   ///< a path other than "/callback": answered 404, the wait goes on
    wrong_state,  ///< "/callback" without the state sent: answered 400, the wait goes on
    refused,      ///< the state and an "error": the sign-in ends refused
    no_code,      ///< the state, no "error" and no "code": the sign-in ends
    code,         ///< the state and a code: the sign-in goes on to the code exchange
  };
  Kind kind = Kind::other_path;
  std::string value;  ///< the code; for a refusal, its error code as it may be shown
};

/// Reads the head of one request to the sign-in listener.
CallbackReading read_callback(std::string_view head, std::string_view state);

/// The mailbox address of a Graph profile: "mail" when present, else "userPrincipalName"; it
/// must be a text.
base::Result<std::string> address_of_profile(const framework::Json& profile);

/// The signed-in mailbox's address with the access token.
base::Result<std::string> profile_address(const Settings& settings, const std::string& access_token);

/// What a completed sign-in gives.
struct SignedIn {
  std::string address;
  EmailSecret secret;
};

/// Runs the sign-in: the browser is opened on the authorize address and the callback awaited for
/// at most `wait`; then the code is exchanged and the profile read.
base::Result<SignedIn> sign_in(const Settings& settings, const BrowserOpener& open_browser,
                                    std::chrono::milliseconds wait = kSignInWait);

}  // namespace email::graph
