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
// Errors are texts (libcurl's description); they never contain request bodies or header values.

#include <chrono>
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
};

/// Sends requests; one client may be used from several threads at once.
class Client {
 public:
  explicit Client(ClientOptions options);

  /// Sends the request and follows redirects; an error text when it cannot be sent or completed.
  base::Result<Response> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }
  const std::shared_ptr<CookieJar>& cookies() const { return options_.cookies; }

 private:
  ClientOptions options_;
};

}  // namespace platform::http
