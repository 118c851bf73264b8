#pragma once
// A fake of the portal's lawyers' area on 127.0.0.1 (in-process cpp-httplib), serving the fixture
// pages of tests/fixtures/zavuzu and logging every request it receives.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/zavuzu/client.h"
#include "tests/support/loopback_server.h"

namespace test_support {

/// One request as the fake portal received it.
struct PortalRequest {
  std::string method;
  std::string path;    ///< path and query as sent
  std::string cookie;  ///< the Cookie header ("" when none)
  std::string body;    ///< raw body
  std::vector<std::pair<std::string, std::string>> form;  ///< decoded form pairs, in order
  std::vector<std::pair<std::string, std::string>> query;  ///< decoded query pairs, in order

  /// The first value of a query pair, or of a form pair when the query has none; "" when absent.
  std::string param(const std::string& name) const;
};

/// A scripted answer of the fake portal.
struct PortalReply {
  PortalReply() = default;
  PortalReply(int status, std::string body, std::string location = {},
              std::string content_type = "text/html; charset=utf-8")
      : status(status), body(std::move(body)), location(std::move(location)), content_type(std::move(content_type)) {}

  int status = 200;
  std::string body;
  std::string location;  ///< a Location header when not empty
  std::string content_type = "text/html; charset=utf-8";
};

/// Answers one request of a scripted page.
using PageHandler = std::function<PortalReply(const PortalRequest&)>;

/// One document of an act's pop-up.
struct FakeDocument {
  std::string value;  ///< option value ("" writes the option without a usable value)
  std::string text;
  std::string w;  ///< the ActoProcessual token of its link; "" shows no link
};

/// One attachment of an act's pop-up with its documents.
struct FakeAttachment {
  std::string value;
  std::string text;
  std::vector<FakeDocument> documents;  ///< more than one (or documents_list) shows the documents list
  bool documents_list = false;
};

/// An act's document pop-up: its attachments list (or none) and which entries start selected.
struct FakePopup {
  std::vector<FakeAttachment> attachments;
  bool attachments_list = true;   ///< false: the page shows attachments[0] without a list
  std::size_t selected = 0;       ///< attachment marked selected on the first page
  bool mark_selected = true;      ///< mark the current attachment and document as selected
  int fail_after_posts = -1;      ///< answer a dropped connection once this many postbacks were answered
  std::string error_on_attachment;  ///< choosing this attachment value answers the error page
  std::string error_on_document;    ///< choosing this document value answers the error page
};

/// The fake portal; knobs may be changed between requests.
class FakePortal {
 public:
  FakePortal();
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  /// "http://127.0.0.1:{port}".
  std::string base() const;
  /// Every request so far, in order.
  std::vector<PortalRequest> requests();
  void clear_log();
  /// TCP connections accepted so far, and those still open.
  int connections() const;
  int open_connections() const;
  /// A distant server: each new connection waits this long before it is served.
  void set_connection_delay(std::chrono::milliseconds delay);

  /// The one login the portal accepts.
  void accept(std::string username, std::string password);
  /// Invalidates every issued session (the cookie stays in the client but no longer counts).
  void expire_sessions();

  /// Answers METHOD `path` (without its query) with `handler`, replacing the default page.
  void page(const std::string& method, const std::string& path, PageHandler handler);
  /// Answers METHOD `path` with a fixture page of tests/fixtures/zavuzu.
  void serve(const std::string& method, const std::string& path, const std::string& fixture, int status = 200);
  /// The document pop-up answered for token `w` (GET and its postbacks).
  void set_popup(const std::string& w, FakePopup popup);
  /// The answer of ActoProcessual.aspx for token `w`; unknown tokens answer a small PDF naming `w`.
  void set_document(const std::string& w, PortalReply reply);
  /// The body served for an ActoProcessual token without a scripted answer.
  static std::string pdf_for(const std::string& w);

  std::atomic<bool> captcha_first{false};       ///< the login form asks for a CAPTCHA
  std::atomic<bool> captcha_after_post{false};  ///< the page answering the POST asks for one
  std::atomic<bool> error_span{true};           ///< a refused login shows the portal's message
  std::atomic<bool> refused_has_viewstate{true};  ///< the page refusing a login carries __VIEWSTATE
  std::atomic<bool> issue_cookie{true};         ///< a good login sets the authentication cookie
  std::atomic<int> login_status{200};           ///< status of the login form page
  std::atomic<int> entrada_status{200};         ///< status of the entry page for a live session
  std::atomic<int> auth_max_age{0};             ///< lifetime of the authentication cookie; 0: session
  std::atomic<int> login_delay_ms{0};           ///< the login form page answers only after this long
  std::atomic<int> answer_delay_ms{0};          ///< every answer waits this long

  /// The authentication cookie's name.
  static constexpr const char* kAuthCookie = "BB190A91-FCC5-45e5-A6AB-64FE138EE987";

 private:
  void log(const httplib::Request& req);
  PortalRequest to_request(const httplib::Request& req) const;
  void install_case_pages();
  /// The pop-up page of `popup` showing attachment `a` and document `d`.
  static std::string render_popup(const FakePopup& popup, std::size_t a, std::size_t d);
  PortalReply popup_answer(const PortalRequest& req);
  bool session_live(const httplib::Request& req);

  LoopbackServer<> http_;
  std::mutex mutex_;
  std::vector<PortalRequest> log_;
  std::string username_ = "ana.sequeira";
  std::string password_ = "s3gredo";
  std::string token_;
  int generation_ = 0;
  std::map<std::string, PageHandler> pages_;  ///< "METHOD path" -> scripted page
  std::map<std::string, FakePopup> popups_;
  std::map<std::string, int> popup_posts_;  ///< postbacks answered per pop-up token
  std::map<std::string, PortalReply> documents_;
};

/// Reads a fixture page of tests/fixtures/zavuzu.
std::string portal_fixture(const std::string& name);
/// Decodes an application/x-www-form-urlencoded body into its pairs, in order.
std::vector<std::pair<std::string, std::string>> decode_form(const std::string& body);

/// A fresh portal client (empty cookie store, not logged in) talking to `base`.
inline zavuzu::ZavuzuClient make_client(const std::string& base) {
  auto created = zavuzu::ZavuzuClient::create(base);
  return std::move(std::get<zavuzu::ZavuzuClient>(created));
}

}  // namespace test_support
