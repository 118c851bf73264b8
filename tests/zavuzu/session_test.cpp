// Login and the session check against the fake portal, with credentials in a session keyring of
// this test's own.
#include <gtest/gtest.h>

#include "platform/secret_store/secret_store.h"
#include "src/zavuzu/client.h"
#include "src/zavuzu/secrets.h"
#include "tests/support/session_keyring.h"
#include "tests/zavuzu/fake_portal.h"

using test_support::FakePortal;
using zavuzu::ZavuzuClient;
using zavuzu::ZavuzuCredentials;
using zavuzu::ZavuzuErrorCode;

namespace {

// Gives each test its own fake portal and a client bound to that portal's address. The stored
// login is wiped on both sides of a test, because the keyring outlives the fixture.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wipe();
    auto c = ZavuzuClient::create(portal_.base());
    // create returns either a client or an error; std::get throws on the error, so a test does not
    // start without a client.
    client_.emplace(std::move(std::get<ZavuzuClient>(c)));
  }
  void TearDown() override { wipe(); }
  static void wipe() { (void)platform::secret_store::remove(zavuzu::secrets::kService, "credentials"); }

  /// Method and path of every request since the last clear.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    for (const auto& r : portal_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  const ZavuzuCredentials good_{"ana.sequeira", "s3gredo"};
  // Declared before the client, so it is destroyed after it and the client never outlives the
  // portal it talks to.
  FakePortal portal_;
  std::optional<ZavuzuClient> client_;
};

// The log keeps the query as part of the path. The lower-case page name also tells the client's
// own start of a login from the portal's redirects, which go to LOGIN.aspx.
const std::string kLogin = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";

TEST_F(SessionTest, LoginPostsTheNinePairsAndFollowsTheCookieRedirects) {
  ASSERT_TRUE(client_->login(good_).ok());
  EXPECT_TRUE(client_->logged_in());
  auto log = portal_.requests();
  // The page is fetched, the form is posted, and the two redirects that follow are requested with
  // GET.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method + " " + log[0].path, "GET " + kLogin);
  EXPECT_EQ(log[1].method + " " + log[1].path, "POST " + kLogin);
  EXPECT_EQ(log[2].method + " " + log[2].path, "GET /habilus/");
  EXPECT_EQ(log[3].method + " " + log[3].path, "GET /habilus/myhabilus/Entrada.aspx");
  // The authentication cookie must already travel with the redirected request, or the entry page
  // would not see a session.
  EXPECT_NE(log[3].cookie.find(std::string(FakePortal::kAuthCookie) + "=T1"), std::string::npos);
  // The order counts here as well: hidden fields first, then name and password. An HTML image
  // button sends its click position as the .x and .y pairs.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", "/wEPDwUKLTk2NjQ1NzE4Mg9kFgICAw9kFgQCAQ8PFgIeBFRleHQFBGFiY2RkZA=="},
      {"__VIEWSTATEGENERATOR", "C2EE9ABB"},
      {"__EVENTVALIDATION", "/wEdAAQx+y3z0Q=="},
      {"txtUserName", "ana.sequeira"},
      {"txtUserPass", "s3gredo"},
      {"ImBtnLogin.x", "32"},
      {"ImBtnLogin.y", "29"},
  };
  EXPECT_EQ(log[1].form, want);
}

// Unescaped, the "&", "=", "+" and "%20" in these values would split or change the form, so the
// test compares them as the portal decoded them.
TEST_F(SessionTest, AwkwardCredentialsArePostedExactly) {
  const ZavuzuCredentials odd{" ana \"&\" ção ", std::string(3000, 'p') + "&x=1+%20 ü"};
  portal_.accept(odd.username, odd.password);
  ASSERT_TRUE(client_->login(odd).ok());
  auto log = portal_.requests();
  ASSERT_GE(log.size(), 2u);
  // Positions 5 and 6 are txtUserName and txtUserPass in the nine pairs.
  EXPECT_EQ(log[1].form.at(5).second, odd.username);
  EXPECT_EQ(log[1].form.at(6).second, odd.password);
}

// One portal serves all the steps, so each switch is set back before a later step that needs the
// normal behaviour. The error span stays off after its step, since no later text depends on it.
TEST_F(SessionTest, LoginFailures) {
  // Wrong password with the portal's message, then without one.
  auto bad = client_->login({"ana.sequeira", "wrong"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ZavuzuErrorCode::invalid_credentials);
  EXPECT_EQ(bad.error().message, "Utilizador ou palavra-passe inválidos.");
  EXPECT_FALSE(client_->logged_in());
  portal_.refused_has_viewstate = false;  // the refusing page's form cannot be read: still a refusal
  EXPECT_EQ(client_->login({"ana.sequeira", "wrong"}).error().message, "Utilizador ou palavra-passe inválidos.");
  portal_.refused_has_viewstate = true;
  portal_.error_span = false;
  // Without a message from the portal, the client's own fixed text is used.
  EXPECT_EQ(client_->login({"ana.sequeira", "wrong"}).error().message, "invalid username or password");

  // A good login that sets no authentication cookie.
  portal_.issue_cookie = false;
  auto no_cookie = client_->login(good_);
  ASSERT_FALSE(no_cookie.ok());
  EXPECT_EQ(no_cookie.error().code, ZavuzuErrorCode::invalid_credentials);
  EXPECT_EQ(no_cookie.error().message,
            "login did not issue auth cookie (HTTP 200 OK, url " + portal_.base() +
                "/habilus/myhabilus/LOGIN.aspx?ReturnUrl=%2fhabilus%2fmyhabilus%2fEntrada.aspx)");
  portal_.issue_cookie = true;

  // CAPTCHA before the POST: no POST is made; after the POST: the same text.
  portal_.captcha_first = true;
  portal_.clear_log();
  auto captcha = client_->login(good_);
  ASSERT_FALSE(captcha.ok());
  EXPECT_EQ(captcha.error().code, ZavuzuErrorCode::captcha_required);
  EXPECT_EQ(captcha.error().message, "ZAVUZU requires a CAPTCHA; automated login is not possible");
  // The trail stops at the GET, so the password is not sent to a page that asks for a CAPTCHA.
  EXPECT_EQ(trail(), std::vector<std::string>{"GET " + kLogin});
  portal_.captcha_first = false;
  portal_.captcha_after_post = true;
  EXPECT_EQ(client_->login(good_).error().code, ZavuzuErrorCode::captcha_required);
  portal_.captcha_after_post = false;

  // A login page that answers 503.
  portal_.login_status = 503;
  auto down = client_->login(good_);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().code, ZavuzuErrorCode::unexpected_response);
  EXPECT_EQ(down.error().message, "login page returned HTTP 503 Service Unavailable");
}

// Two failure paths are tried: a refusal without a portal message, and an accepted login without a
// cookie, whose message includes the address reached.
TEST_F(SessionTest, FailureTextsNeverCarryThePassword) {
  const ZavuzuCredentials creds{"ana.sequeira", "Pa55-word-XYZ"};
  portal_.accept("someone", "else");
  portal_.error_span = false;
  auto r = client_->login(creds);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.find("Pa55-word-XYZ"), std::string::npos);
  portal_.issue_cookie = false;
  portal_.accept(creds.username, creds.password);
  auto r2 = client_->login(creds);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message.find("Pa55-word-XYZ"), std::string::npos) << r2.error().message;
}

TEST_F(SessionTest, EnsureSessionReusesProvesAndRelogs) {
  // Nothing stored: no request at all.
  auto none = client_->ensure_session();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ZavuzuErrorCode::not_configured);
  EXPECT_EQ(none.error().message, "ZAVUZU credentials are not configured");
  EXPECT_TRUE(portal_.requests().empty());

  ASSERT_TRUE(zavuzu::secrets::save(good_).ok());
  // The client holds no session yet, so this call has to log in with the stored credentials.
  ASSERT_TRUE(client_->ensure_session().ok());
  EXPECT_TRUE(client_->logged_in());

  // A live session costs one entry page request.
  portal_.clear_log();
  ASSERT_TRUE(client_->ensure_session().ok());
  EXPECT_EQ(trail(), std::vector<std::string>{"GET /habilus/myhabilus/Entrada.aspx"});

  // The portal forgot the session: the check fails, the client resets and logs in again.
  portal_.expire_sessions();
  portal_.clear_log();
  // The client still holds its cookie and cannot know that it is worthless, so it asks the entry
  // page first and logs in only after the redirect.
  ASSERT_TRUE(client_->ensure_session().ok());
  auto t = trail();
  // Only the first four requests are pinned; the redirects after the POST may follow.
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[0], "GET /habilus/myhabilus/Entrada.aspx");
  EXPECT_EQ(t[1], "GET /habilus/myhabilus/LOGIN.aspx?ReturnUrl=%2fhabilus%2fmyhabilus%2fEntrada.aspx");
  EXPECT_EQ(t[2], "GET " + kLogin);
  EXPECT_EQ(t[3], "POST " + kLogin);

  // Credentials cleared while the session is live: nothing is sent.
  ASSERT_TRUE(zavuzu::secrets::clear().ok());
  portal_.clear_log();
  // Stored credentials are looked up before the session is, so a client that is still logged in is
  // refused too.
  EXPECT_EQ(client_->ensure_session().error().code, ZavuzuErrorCode::not_configured);
  EXPECT_TRUE(portal_.requests().empty());
}

TEST_F(SessionTest, VerifyEntradaOutcomes) {
  // Without a session the entry page redirects to LOGIN.aspx (capitals) showing no login form.
  auto r = client_->verify_entrada();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ZavuzuErrorCode::invalid_credentials);
  EXPECT_EQ(r.error().message, "session is not authenticated (redirected to login)");

  ASSERT_TRUE(client_->login(good_).ok());
  ASSERT_TRUE(client_->verify_entrada().ok());
  // The session is good and only the page fails, so the code must differ from the one for an
  // expired session.
  portal_.entrada_status = 500;
  auto failed = client_->verify_entrada();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ZavuzuErrorCode::unexpected_response);
  EXPECT_EQ(failed.error().message, "Entrada.aspx check failed (HTTP 500 Internal Server Error, url " + portal_.base() +
                                        "/habilus/myhabilus/Entrada.aspx)");
  EXPECT_TRUE(client_->logged_in());  // the check alone changes nothing
}

TEST_F(SessionTest, ExpiredCookieLogsInWithoutAskingTheEntryPage) {
  portal_.auth_max_age = 2;
  ASSERT_TRUE(client_->login(good_).ok());
  ASSERT_TRUE(client_->logged_in());
  portal_.auth_max_age = 0;  // the next login's cookie lives for the session
  // The wait passes the two-second lifetime with more than a second to spare, which covers an
  // expiry kept in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_FALSE(client_->has_auth_cookie());
  portal_.clear_log();
  ASSERT_TRUE(client_->ensure_session_with(good_).ok());
  // Without a cookie there is no session to prove, so the first request is the login page and not
  // Entrada.aspx.
  EXPECT_EQ(trail().at(0), "GET " + kLogin);
}

TEST_F(SessionTest, APortalThatNeverAnswersIsBounded) {
  // Of the two limits, the shorter one is meant to fire: the message below speaks of 1 s without
  // data.
  auto c = ZavuzuClient::create(portal_.base(), {}, zavuzu::Bounds{std::chrono::seconds(5), std::chrono::seconds(1)});
  ZavuzuClient client = std::move(std::get<ZavuzuClient>(c));
  portal_.login_delay_ms = 2500;  // accepts the request, then sends nothing for longer than the bound
  const auto start = std::chrono::steady_clock::now();
  auto r = client.login(good_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ZavuzuErrorCode::network);
  EXPECT_EQ(r.error().message, "network error: no data received for 1 s");
  // The limit lies just under the portal's delay of 2500 ms, so passing means the client gave up
  // by itself and did not wait for the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
  EXPECT_FALSE(client.logged_in());
}

}  // namespace
