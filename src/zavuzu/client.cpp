#include "src/zavuzu/client.h"

#include <cstdlib>

#include "build_settings.h"
#include "platform/html/nesting.h"
#include "platform/http/form.h"
#include "platform/url/url.h"
#include "base/utf8.h"

namespace zavuzu {

std::string portal_base() {
  if constexpr (build_settings::kDevelopment) {
    // The test of `*v` makes an empty variable count as unset.
    if (const char* v = std::getenv("QUENDRA_TEST_ZAVUZU_BASE"); v && *v) return v;
  }
  return build_settings::kZavuzuBase;
}

namespace client {

Result<std::string> resolve_url(std::string_view base, std::string_view path) {
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
    auto url = platform::url::parse(path, platform::url::Reading::request);
    if (!url) return ZavuzuError::make(ZavuzuErrorCode::unexpected_response, "invalid URL " + std::string(path) + ": " + url.error());
    return std::move(url->text);
  }
  // Parsing the base separately lets a bad base address be reported as such instead of as a bad
  // path.
  auto parsed_base = platform::url::parse(base, platform::url::Reading::request);
  if (!parsed_base) return ZavuzuError::make(ZavuzuErrorCode::unexpected_response, "invalid base URL: " + parsed_base.error());
  auto url = platform::url::resolve(parsed_base->text, path);
  if (!url)
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response,
                             "invalid relative URL " + std::string(path) + ": " + url.error());
  return std::move(url->text);
}

ZavuzuError map_network(std::string_view description) {
  return ZavuzuError::make(ZavuzuErrorCode::network, "network error: " + std::string(description));
}

Result<PortalPage> read_page(platform::http::Response response) {
  // The page is built before the nesting check so that the refusal can name the final URL.
  PortalPage page{std::move(response.url), base::utf8_lossy(response.body), response.status};
  if (platform::html::nests_deeper_than(page.body))
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response, page.url + ": " + platform::html::nesting_refusal());
  return page;
}

}  // namespace client

std::variant<ZavuzuClient, ZavuzuError> ZavuzuClient::create() {
  return create(portal_base(), build_settings::kExtraCaFile);
}

std::variant<ZavuzuClient, ZavuzuError> ZavuzuClient::create(std::string base_url, std::string extra_ca_file,
                                                             Bounds bounds) {
  try {
    auto jar = std::make_shared<platform::http::CookieJar>();
    if (!jar->share()) return ZavuzuError::make(ZavuzuErrorCode::network, "failed to create HTTP client: no cookie store");
    platform::http::ClientOptions options;
    options.user_agent = kUserAgent;
    options.max_redirects = kMaxRedirects;
    options.cookies = jar;
    options.extra_ca_file = std::move(extra_ca_file);
    options.connect_timeout = bounds.connect;
    options.stall_timeout = bounds.stall;
    options.keep_connections = true;
    auto http = std::make_shared<platform::http::Client>(std::move(options));
    return ZavuzuClient(std::move(base_url), std::move(jar), std::move(http));
  } catch (const std::exception& e) {
    return ZavuzuError::make(ZavuzuErrorCode::network, std::string("failed to create HTTP client: ") + e.what());
  }
}

Result<platform::http::Response> ZavuzuClient::send(platform::http::Request request) {
  auto r = http_->send(request);
  if (!r) return client::map_network(r.error());
  return std::move(*r);
}

Result<platform::http::Response> ZavuzuClient::send_to(std::string_view path, platform::http::Request request) {
  auto url = client::resolve_url(base_, path);
  if (!url) return url.error();
  // Replaces any URL the request already carried.
  request.url = *url;
  return send(std::move(request));
}

Result<PortalPage> ZavuzuClient::get_text(std::string_view path) {
  // A default request is a plain GET; `post_form` has to set its method itself.
  auto r = send_to(path, platform::http::Request{});
  if (!r) return r.error();
  return client::read_page(std::move(*r));
}

Result<PortalPage> ZavuzuClient::post_form(std::string_view path, const FormPairs& pairs) {
  platform::http::Request req;
  req.method = "POST";
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The pairs (a, 1) and (b, 2) become "a=1&b=2", the format the header above announces.
  req.body = platform::http::form_urlencode(pairs);
  auto r = send_to(path, std::move(req));
  if (!r) return r.error();
  return client::read_page(std::move(*r));
}

Result<BytesResponse> ZavuzuClient::get_bytes(std::string_view path) {
  auto r = send_to(path, platform::http::Request{});
  if (!r) return r.error();
  // The body is moved on undecoded, because replacing invalid UTF-8 would damage a binary
  // document.
  return BytesResponse{r->status, std::move(r->url), std::move(r->body)};
}

bool ZavuzuClient::has_auth_cookie() const {
  auto root = platform::url::parse(base_, platform::url::Reading::request);
  // A base address that cannot be parsed counts as having no cookie, since this test has no way to
  // report an error.
  if (!root) return false;
  for (const auto& c : jar_->for_url(root->text))
    if (c.name == kAuthCookieName) return true;
  return false;
}

void ZavuzuClient::end_conversation() { http_->close_connections(); }

void ZavuzuClient::reset() {
  // Cookies and flag go together, or `logged_in` would still claim a session whose cookie is gone.
  // The base address and HTTP client stay, so the object can log in again.
  jar_->clear();
  logged_in_ = false;
}

}  // namespace zavuzu
