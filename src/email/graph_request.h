#pragma once
// The requests of every Microsoft exchange: the token endpoint's form post and the Graph GET with
// its bearer token, immutable-id preference and bounded retries on throttling. The requests of one
// conversation share its client and so its kept connections; the bearer token is sent only to
// addresses under the Graph base.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "base/result.h"
#include "src/email/graph_settings.h"

namespace email::graph {

/// The token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_in = 0;
};

/// Throttling: retries of one request, the pause when Graph names none, the longest pause.
inline constexpr int kMaxRetries = 3;
inline constexpr std::int64_t kDefaultRetryAfter = 2;
inline constexpr std::int64_t kMaxRetryAfter = 30;

/// The pause a "retry-after" value asks for, in seconds: a whole unsigned decimal (one leading "+"
/// allowed) up to 30; 2 for anything else and for none.
std::int64_t retry_after_seconds(const std::optional<std::string>& value);

/// The settings of one conversation: a copy whose requests share one HTTP client, which keeps its
/// connections until the last copy is gone; settings that carry a client already are copied as
/// they are.
Settings conversation(const Settings& settings);

/// Reads a token answer strictly (each member once, "expires_in" a whole signed 64-bit number).
std::optional<TokenResponse> read_token_response(std::string_view body);

/// Parses one JSON value with nesting bounded; the fault as "{problem} at line {l} column {c}".
base::Result<framework::Json> parse_json(std::string_view text);

/// True when `url` lies under the Graph base address (same origin, path below the base's path).
bool under_graph_base(const Settings& settings, std::string_view url);

/// Posts an already encoded form to the token endpoint and reads the answer.
base::Result<TokenResponse> token_request(const Settings& settings, const std::string& form);

/// GETs a Graph address with the access token and answers the body; on a failure answered by
/// Graph, `failed_status` (when given) receives its status. A `max_page_size` above 0 asks for
/// pages of at most that many items (a second Prefer header, beside the immutable-id one).
base::Result<std::string> graph_bytes(const Settings& settings, const std::string& access_token,
                                           const std::string& url, int* failed_status = nullptr,
                                           std::size_t max_page_size = 0);

/// graph_bytes, with the body parsed as one JSON value.
base::Result<framework::Json> graph_get(const Settings& settings, const std::string& access_token,
                                             const std::string& url, int* failed_status = nullptr,
                                             std::size_t max_page_size = 0);

}  // namespace email::graph
