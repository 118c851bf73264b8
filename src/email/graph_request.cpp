#include "src/email/graph_request.h"

#include <charconv>
#include <limits>
#include <set>
#include <thread>

#include "framework/json_depth.h"
#include "framework/json_fault.h"
#include "platform/http/client.h"
#include "platform/http/status.h"
#include "platform/url/url.h"
#include "base/position.h"

namespace email::graph {
namespace {

using framework::Json;
using base::Result;

/// Nesting deeper than this many arrays and objects is refused before anything walks it.
constexpr std::size_t kMaxDepth = 64;
/// The largest answer body kept in memory.
constexpr std::size_t kMaxBody = 256u << 20;

/// A fault thrown out of the parser's callback to stop it.
struct Duplicate {};

/// The parse with a depth bound and, when `seen_keys` is given, a refusal of repeated top-level keys.
Result<Json> parse_bounded(std::string_view text, std::set<std::string>* seen_keys) {
  if (framework::nests_deeper_than(text, kMaxDepth)) return base::err("recursion limit exceeded");
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (seen_keys && event == Json::parse_event_t::key && depth == 1) {
      if (!seen_keys->insert(parsed.get<std::string>()).second) throw Duplicate{};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, true, false);
  } catch (const Json::parse_error& e) {
    const std::string what = e.what();
    std::string problem = "expected value";
    if (what.find("unexpected end of input") != std::string::npos) problem = "EOF while parsing a value";
    else if (what.find("expected end of input") != std::string::npos) problem = "trailing characters";
    else if (what.find("invalid string") != std::string::npos) problem = "invalid string";
    else if (what.find("invalid number") != std::string::npos || what.find("invalid literal") != std::string::npos)
      problem = "invalid number";
    return base::err(problem + base::at_line_column(text, e.byte == 0 ? 0 : e.byte - 1));
  } catch (const Json::out_of_range&) {
    // A number beyond a double's range: as malformed as one the parser cannot read at all.
    const std::size_t byte = framework::json_fault_byte(text);
    return base::err("invalid number" + base::at_line_column(text, byte == 0 ? 0 : byte - 1));
  } catch (const Duplicate&) {
    return base::err("duplicate field");
  }
}

/// The HTTP client's failure in the form "{kind} for url ({url}): {cause}".
std::string request_error(const std::string& url, const std::string& cause) {
  // The kind is chosen by how the cause begins. The "answer body larger" case matches the text
  // send_once writes, so the two must be changed together.
  std::string kind = "error sending request";
  if (cause.rfind("invalid URL", 0) == 0) kind = "builder error";
  else if (cause.rfind("too many redirects", 0) == 0 || cause.rfind("refused redirect", 0) == 0 ||
           cause.rfind("cannot repeat", 0) == 0)
    kind = "error following redirect";
  else if (cause.rfind("answer body larger", 0) == 0)
    kind = "request or response body error";
  return kind + " for url (" + url + "): " + cause;
}

platform::http::ClientOptions client_options(const Settings& settings) {
  platform::http::ClientOptions o;
  o.max_redirects = 10;
  o.extra_ca_file = settings.extra_ca_file;
  return o;
}

/// Sends one request on the conversation's client (or on a client of its own), keeping at most
/// kMaxBody bytes of the answer.
Result<platform::http::Response> send_once(const Settings& settings, platform::http::Request request) {
  std::string body;
  bool too_large = false;
  request.on_body = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxBody) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto answer = settings.http ? settings.http->send(request)
                              : platform::http::Client(client_options(settings)).send(request);
  if (too_large) return base::err(request_error(request.url, "answer body larger than 256 MiB"));
  if (!answer.ok()) return base::err(request_error(request.url, answer.error()));
  answer->body = std::move(body);
  return answer;
}

}  // namespace

std::int64_t Settings::now_secs() const {
  // A replacement clock's value is returned as it is; only the system clock's is raised to 0.
  if (now) return now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

void Settings::pause(std::chrono::seconds seconds) const {
  if (sleep) {
    sleep(seconds);
  } else if (seconds.count() > 0) {
    std::this_thread::sleep_for(seconds);
  }
}

Settings conversation(const Settings& settings) {
  Settings out = settings;
  if (!out.http) {
    platform::http::ClientOptions o = client_options(settings);
    o.keep_connections = true;
    out.http = std::make_shared<const platform::http::Client>(std::move(o));
  }
  return out;
}

std::string Settings::token_endpoint() const { return login_base + "/common/oauth2/v2.0/token"; }
std::string Settings::authorize_endpoint() const { return login_base + "/common/oauth2/v2.0/authorize"; }

std::int64_t retry_after_seconds(const std::optional<std::string>& value) {
  if (!value) return kDefaultRetryAfter;
  std::string_view v = *value;
  // from_chars accepts no leading plus, so one is taken off: "+5" gives 5, while "++5" fails the
  // digit test and gives 2.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultRetryAfter;
  for (char c : v)
    if (c < '0' || c > '9') return kDefaultRetryAfter;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Digits too large for 64 bits end here: "120" is cut to 30, but "99999999999999999999" gives
  // the default 2.
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultRetryAfter;
  return n > static_cast<std::uint64_t>(kMaxRetryAfter) ? kMaxRetryAfter : static_cast<std::int64_t>(n);
}

std::optional<TokenResponse> read_token_response(std::string_view body) {
  std::set<std::string> keys;
  auto parsed = parse_bounded(body, &keys);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  TokenResponse out;
  auto access = j.find("access_token");
  if (access == j.end() || !access->is_string()) return std::nullopt;
  out.access_token = access->get<std::string>();
  auto refresh = j.find("refresh_token");
  // A null refresh token counts as absent; one of another type refuses the whole answer.
  if (refresh != j.end() && !refresh->is_null()) {
    if (!refresh->is_string()) return std::nullopt;
    out.refresh_token = refresh->get<std::string>();
  }
  auto expires = j.find("expires_in");
  if (expires == j.end()) return std::nullopt;
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and one
  // above the signed maximum would not fit expires_in. Negative numbers take the second branch; a
  // fraction such as 3600.0 is refused.
  if (expires->is_number_unsigned()) {
    const auto u = expires->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    out.expires_in = static_cast<std::int64_t>(u);
  } else if (expires->is_number_integer()) {
    out.expires_in = expires->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return out;
}

Result<Json> parse_json(std::string_view text) { return parse_bounded(text, nullptr); }

bool under_graph_base(const Settings& settings, std::string_view url) {
  auto target = platform::url::parse(url, platform::url::Reading::request);
  auto base = platform::url::parse(settings.graph_base, platform::url::Reading::request);
  if (!target || !base) return false;
  if (!target->same_origin(*base)) return false;
  std::string prefix = base->path;
  // The closing slash makes the match end at a path segment: with base path "/v1.0", "/v1.0/me"
  // passes but "/v1.0beta/me" does not.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return target->path.rfind(prefix, 0) == 0;
}

Result<TokenResponse> token_request(const Settings& settings, const std::string& form) {
  platform::http::Request request;
  request.method = "POST";
  request.url = settings.token_endpoint();
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form;
  auto answer = send_once(settings, std::move(request));
  if (!answer.ok()) return base::err(answer.error());
  // Posts once, with no retry on 429. The error carries neither the status nor the body.
  if (!platform::http::is_success(answer->status)) return base::err("Microsoft token request failed");
  auto token = read_token_response(answer->body);
  if (!token) return base::err("error decoding response body");
  return std::move(*token);
}

Result<std::string> graph_bytes(const Settings& settings, const std::string& access_token, const std::string& url,
                                int* failed_status, std::size_t max_page_size) {
  if (failed_status) *failed_status = 0;
  // The bearer token goes nowhere but under the Graph base, whatever address a caller or an
  // earlier answer supplied.
  if (!under_graph_base(settings, url))
    return base::err("refused a Microsoft Graph address outside " + settings.graph_base);
  for (int retries = 0;; ++retries) {
    platform::http::Request request;
    request.url = url;
    request.headers.push_back({"Authorization", "Bearer " + access_token});
    request.headers.push_back({"Prefer", "IdType=\"ImmutableId\""});
    if (max_page_size > 0) request.headers.push_back({"Prefer", "odata.maxpagesize=" + std::to_string(max_page_size)});
    auto answer = send_once(settings, std::move(request));
    if (!answer.ok()) return base::err(answer.error());
    if (answer->status == 429 && retries < kMaxRetries) {
      settings.pause(std::chrono::seconds(retry_after_seconds(answer->header("retry-after"))));
      continue;
    }
    if (!platform::http::is_success(answer->status)) {
      if (failed_status) *failed_status = answer->status;
      return base::err("Microsoft Graph returned " + platform::http::status_text(answer->status));
    }
    return std::move(answer->body);
  }
}

Result<Json> graph_get(const Settings& settings, const std::string& access_token, const std::string& url,
                       int* failed_status, std::size_t max_page_size) {
  auto bytes = graph_bytes(settings, access_token, url, failed_status, max_page_size);
  if (!bytes.ok()) return base::err(bytes.error());
  return parse_json(*bytes);
}

}  // namespace email::graph
