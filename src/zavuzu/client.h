#pragma once
// The portal conversation: one HTTP client with one in-memory cookie store for every request of
// the conversation (its connections kept until the conversation ends), the portal's addresses, the
// authentication-cookie test and the session reset; the login and session check (session.cpp) and
// the connection test sit on it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/client.h"
#include "src/zavuzu/error.h"

namespace zavuzu {

struct ZavuzuCredentials;

/// The fixed user agent of every portal request.
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:155.0) Gecko/20100101 Firefox/155.0";
/// The portal's authentication cookie (compared exactly).
inline constexpr const char* kAuthCookieName = "BB190A91-FCC5-45e5-A6AB-64FE138EE987";
/// Redirects followed per request; a further one fails the request.
inline constexpr int kMaxRedirects = 10;
/// The login page: the GET of the form and the POST of the login.
inline constexpr const char* kLoginPath = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
/// The entry page of the lawyers' area.
inline constexpr const char* kEntradaPath = "/habilus/myhabilus/Entrada.aspx";

/// The portal base address of this build: in a development build the environment variable
/// QUENDRA_TEST_ZAVUZU_BASE when set, else the compiled-in setting.
std::string portal_base();

/// Ordered (name, value) pairs of a form post.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

/// The answer to a page request.
struct PortalPage {
  std::string url;   ///< final URL after redirects
  std::string body;  ///< whole body as UTF-8, invalid sequences replaced by U+FFFD
  int status = 0;    ///< never judged by the client
};

/// The answer to a document request.
struct BytesResponse {
  int status = 0;
  std::string url;
  std::string bytes;  ///< the body as delivered
};

namespace client {
/// An absolute URL for a portal path: "http://" and "https://" addresses stand alone, anything
/// else is resolved against the base address.
Result<std::string> resolve_url(std::string_view base, std::string_view path);
/// Any failure of the HTTP client: code network, "network error: {e}".
ZavuzuError map_network(std::string_view description);
/// A page the portal answered, as text; a page that nests elements beyond what the HTML layer
/// reads fails as an unexpected response, "{url}: elements nested more than 512 deep".
Result<PortalPage> read_page(platform::http::Response response);
}  // namespace client

/// Time bounds of every portal request: no connection within `connect`, or no byte for `stall`,
/// fails the request as a network error.
struct Bounds {
  std::chrono::seconds connect{30};
  std::chrono::seconds stall{120};
};

/// One cookie-keeping conversation with the portal.
class ZavuzuClient {
 public:
  /// Builds a client for the portal base of this build (portal_base()); no network traffic.
  static std::variant<ZavuzuClient, ZavuzuError> create();
  /// Builds a client for the given base address (scheme and host); no network traffic.
  static std::variant<ZavuzuClient, ZavuzuError> create(std::string base_url, std::string extra_ca_file = {},
                                                       Bounds bounds = {});

  /// GET of a portal path, the body as text.
  Result<PortalPage> get_text(std::string_view path);
  /// POST of the pairs, form-encoded in their order, the answer as text.
  Result<PortalPage> post_form(std::string_view path, const FormPairs& pairs);
  /// GET of a portal path, the body as bytes.
  Result<BytesResponse> get_bytes(std::string_view path);
  /// The store holds the authentication cookie for the portal's root path.
  bool has_auth_cookie() const;
  /// Forgets every cookie and the logged-in flag.
  void reset();
  /// Closes the connections kept for the conversation that ends; the session's cookies stay.
  void end_conversation();

  /// Reads the stored credentials, then reuses a proven session or logs in.
  Result<void> ensure_session();
  /// Reuses a proven session (entry page check) or logs in with the credentials.
  Result<void> ensure_session_with(const ZavuzuCredentials& credentials);
  /// A fresh login through the portal's form.
  Result<void> login(const ZavuzuCredentials& credentials);
  /// Proves that the current session is authenticated (the entry page answers).
  Result<void> verify_entrada();
  /// ensure_session, then always one more entry page check.
  Result<void> test_connection();

  /// A login produced the authentication cookie and no reset happened since.
  bool logged_in() const { return logged_in_; }
  const std::string& base_url() const { return base_; }

 private:
  ZavuzuClient(std::string base, std::shared_ptr<platform::http::CookieJar> jar,
               std::shared_ptr<platform::http::Client> http)
      : base_(std::move(base)), jar_(std::move(jar)), http_(std::move(http)) {}

  /// Sends a request to an absolute URL and turns HTTP failures into network errors.
  Result<platform::http::Response> send(platform::http::Request request);
  /// Sends a request to a portal path (resolved as resolve_url does) with send().
  Result<platform::http::Response> send_to(std::string_view path, platform::http::Request request);

  std::string base_;
  std::shared_ptr<platform::http::CookieJar> jar_;  ///< the one cookie store of the conversation
  std::shared_ptr<platform::http::Client> http_;    ///< uses jar_ for every request
  bool logged_in_ = false;
};

}  // namespace zavuzu
