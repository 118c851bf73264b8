#pragma once
// HTTP client on libcurl, for every outside HTTP conversation of the program (portal, Microsoft,
// updater, upload/download).
//
// - One request = method, URL, headers and an optional body (in memory, or streamed from a reader).
// - Optional shared CookieJar: every answer's cookies are stored (redirect answers included) and
//   every request, redirected ones included, carries the matching cookies. Without a jar, cookies
//   still live for the redirects of one request.
// - Redirects are followed by this client, at most `max_redirects` per request (a further redirect
//   fails): 301/302 turn a POST into a GET, 303 turns any method but HEAD into a GET (the body and
//   its headers are dropped), 307/308 repeat method and body. A redirect from https to http is
//   refused, and the Authorization header is dropped when a redirect leaves the original origin.
// - Fixed user agent, decoding of compressed bodies (gzip, deflate, ...), final URL after redirects,
//   status returned unjudged, whole body in memory unless an `on_body` sink takes it.
// - Bounds: connect limit (default 30 s) and stall limit (no byte for 120 s) on every transfer.
// - Progress callback with cancel; optional extra CA file trusted besides the system roots.
// - Kept connections (`keep_connections`, for the client that one conversation holds): requests
//   to the same scheme, host and port reuse a connection of the client's pool, at most 4 kept per
//   host, none reused after `max_idle` without use; close_connections() or the client's end
//   closes them. The pool belongs to this client alone (so to its trust settings); requests on
//   several threads at once each take a handle of their own. A request that fails on a reused
//   connection before any byte of its answer arrived is sent once more on a new connection; a
//   streamed body always goes on a new connection of its own.
// Errors are texts (libcurl's description); they never contain request bodies or header values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/http/cookie_jar.h"

namespace platform::http {

/// One header line of a request or an answer.
struct Header {
  std::string name;
  std::string value;
};

/// Transfer progress; answer false to cancel the request.
using Progress = std::function<bool(std::int64_t down_now, std::int64_t down_total, std::int64_t up_now,
                                    std::int64_t up_total)>;

/// Fills `buffer` with up to `size` bytes of a streamed body; 0 at the end.
using BodyReader = std::function<std::size_t(char* buffer, std::size_t size)>;

/// One request to send.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;                 ///< the body, sent for POST/PUT/PATCH or when non-empty
  BodyReader body_reader;           ///< streams the body instead of `body` (cannot be repeated by 307/308)
  std::int64_t body_size = -1;      ///< size of the streamed body; -1 sends it chunked
  Progress progress;                ///< optional progress with cancel
  std::function<bool(std::string_view chunk)> on_body;  ///< optional sink of the final body; false cancels
};

/// The final answer after redirects.
struct Response {
  int status = 0;
  std::string url;               ///< final URL after redirects
  std::vector<Header> headers;   ///< headers of the final answer, in order
  std::string body;              ///< whole body (empty when `on_body` took it)

  /// The first header value with this name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

/// Settings of a client, fixed at construction.
struct ClientOptions {
  std::string user_agent;
  int max_redirects = 10;                              ///< 0: redirects are not followed
  std::optional<std::string> accept_encoding = "";      ///< "" offers every built-in decoding; none: no decoding
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{120};             ///< no byte for this long fails the transfer
  std::shared_ptr<CookieJar> cookies;                  ///< optional shared cookie store
  std::string extra_ca_file;                           ///< PEM file trusted besides the system roots
  bool keep_connections = false;                       ///< keep connections for later requests of this client
  std::chrono::seconds max_idle{60};                   ///< a kept connection idle longer is not reused
};

/// Kept connections per host in one client's pool, at most.
inline constexpr std::size_t kMaxKeptPerHost = 4;

/// Sends requests; one client may be used from several threads at once.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends the request and follows redirects; an error text when it cannot be sent or completed.
  base::Result<Response> send(const Request& request) const;

  /// Closes every kept connection that no request is using (the end of a conversation).
  void close_connections() const;

  const ClientOptions& options() const;
  const std::shared_ptr<CookieJar>& cookies() const { return options().cookies; }

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;  ///< the settings and the kept handles with their connections
};

}  // namespace platform::http
