#pragma once
// What every Microsoft exchange needs to know: the identity platform and Graph addresses, the
// client id and scope, the extra trusted CA of test builds, and the clock and sleeper that tests
// replace so that waits cost nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::http {
class Client;
}

namespace email::graph {

/// The Microsoft settings of one build (or of one test), passed to every Graph operation.
struct Settings {
  std::string login_base;     ///< identity platform, "https://{host}" without a trailing slash
  std::string graph_base;     ///< Graph service root, "https://{host}/v1.0" without a trailing slash
  std::string client_id;      ///< the application (client) id
  std::string scope;          ///< the Graph mail scope asked for at sign-in and refresh
  std::string extra_ca_file;  ///< test builds only: one more trusted CA (PEM)
  std::function<std::int64_t()> now;                   ///< UNIX seconds; the system clock when empty
  std::function<void(std::chrono::seconds)> sleep;      ///< a pause; the thread sleeps when empty
  /// The HTTP client of one conversation (a run, a sign-in), whose requests share its kept
  /// connections; when empty every request has a client of its own.
  std::shared_ptr<const platform::http::Client> http;

  /// The current time in whole UNIX seconds (0 before the epoch).
  std::int64_t now_secs() const;
  /// Pauses for `seconds`.
  void pause(std::chrono::seconds seconds) const;
  /// The token endpoint: the sign-in address followed by "/common/oauth2/v2.0/token".
  std::string token_endpoint() const;
  /// The authorize endpoint: the sign-in address followed by "/common/oauth2/v2.0/authorize".
  std::string authorize_endpoint() const;
};

}  // namespace email::graph
