#pragma once
// A fake of the portal's lawyers' area on 127.0.0.1 (in-process cpp-httplib), serving the fixture
// pages of tests/fixtures/zavuzu and logging every request it receives.

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"

namespace test_support {

/// One request as the fake portal received it.
struct PortalRequest {
  std::string method;
  std::string path;    ///< path and query as sent
  std::string cookie;  ///< the Cookie header ("" when none)
  std::string body;    ///< raw body
  std::vector<std::pair<std::string, std::string>> form;  ///< decoded form pairs, in order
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

  /// The one login the portal accepts.
  void accept(std::string username, std::string password);
  /// Invalidates every issued session (the cookie stays in the client but no longer counts).
  void expire_sessions();

  std::atomic<bool> captcha_first{false};       ///< the login form asks for a CAPTCHA
  std::atomic<bool> captcha_after_post{false};  ///< the page answering the POST asks for one
  std::atomic<bool> error_span{true};           ///< a refused login shows the portal's message
  std::atomic<bool> refused_has_viewstate{true};  ///< the page refusing a login carries __VIEWSTATE
  std::atomic<bool> issue_cookie{true};         ///< a good login sets the authentication cookie
  std::atomic<int> login_status{200};           ///< status of the login form page
  std::atomic<int> entrada_status{200};         ///< status of the entry page for a live session
  std::atomic<int> auth_max_age{0};             ///< lifetime of the authentication cookie; 0: session
  std::atomic<int> login_delay_ms{0};           ///< the login form page answers only after this long

  /// The authentication cookie's name.
  static constexpr const char* kAuthCookie = "BB190A91-FCC5-45e5-A6AB-64FE138EE987";

 private:
  void log(const httplib::Request& req);
  bool session_live(const httplib::Request& req);

  LoopbackServer<> http_;
  std::mutex mutex_;
  std::vector<PortalRequest> log_;
  std::string username_ = "ana.sequeira";
  std::string password_ = "s3gredo";
  std::string token_;
  int generation_ = 0;
};

/// Reads a fixture page of tests/fixtures/zavuzu.
std::string portal_fixture(const std::string& name);
/// Decodes an application/x-www-form-urlencoded body into its pairs, in order.
std::vector<std::pair<std::string, std::string>> decode_form(const std::string& body);

}  // namespace test_support
