// The portal client against the fake portal: addresses, requests, cookies and the session reset.
#include "src/zavuzu/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/zavuzu/secrets.h"
#include "src/zavuzu/state.h"
#include "tests/zavuzu/fake_portal.h"

using test_support::FakePortal;
using zavuzu::ZavuzuClient;
using zavuzu::ZavuzuErrorCode;

namespace {

using test_support::make_client;

// Covers the join of a base with a path, an absolute address or a broken one. The message checks
// use rfind(prefix, 0), which is 0 only when the text starts with that prefix, so the parser's own
// reason after it stays free to vary.
TEST(PortalAddresses, ResolveAgainstTheBase) {
  using zavuzu::client::resolve_url;
  const std::string base = "https://portal.example";
  EXPECT_EQ(*resolve_url(base, "/habilus/myhabilus/Entrada.aspx"), "https://portal.example/habilus/myhabilus/Entrada.aspx");
  EXPECT_EQ(*resolve_url(base, "https://other.example/a?b=1"), "https://other.example/a?b=1");
  // A scheme in capitals still makes the address absolute, and the result carries it in lower
  // case.
  EXPECT_EQ(*resolve_url(base, "HTTPS://other.example/a"), "https://other.example/a");
  // Escapes pass through untouched: decoding %2F here would change the ID the portal receives.
  EXPECT_EQ(*resolve_url(base, "/habilus/myhabilus/dp.aspx?ID=1%2F2&UNO=x"),
            "https://portal.example/habilus/myhabilus/dp.aspx?ID=1%2F2&UNO=x");

  auto bad_abs = resolve_url(base, "https://[::1");
  ASSERT_FALSE(bad_abs.ok());
  EXPECT_EQ(bad_abs.error().code, ZavuzuErrorCode::unexpected_response);
  EXPECT_EQ(bad_abs.error().message.rfind("invalid URL https://[::1: ", 0), 0u) << bad_abs.error().message;
  // A base that does not parse fails the call even though the path given with it is fine.
  auto bad_base = resolve_url("portal without scheme", "/x");
  ASSERT_FALSE(bad_base.ok());
  EXPECT_EQ(bad_base.error().message.rfind("invalid base URL: ", 0), 0u);
  // The same broken host behind a scheme in capitals gets the "relative URL" wording, unlike the
  // lower-case one above.
  auto bad_rel = resolve_url(base, "HTTP://[::1");
  ASSERT_FALSE(bad_rel.ok());
  EXPECT_EQ(bad_rel.error().message.rfind("invalid relative URL HTTP://[::1: ", 0), 0u) << bad_rel.error().message;
}

TEST(PortalClient, PagesAreReturnedWithStatusUnjudgedAndTextRepaired) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  auto e = client.get_text("/habilus/error500");
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_EQ(e->status, 500);
  EXPECT_NE(e->body.find("Não foi possível"), std::string::npos);

  // The page holds the single bytes E7 and E3, which are not valid UTF-8, so get_text turns each
  // into U+FFFD (EF BF BD) while get_bytes below keeps them.
  auto latin = client.get_text("/habilus/latin1");
  ASSERT_TRUE(latin.ok());
  EXPECT_NE(latin->body.find("Informa\xEF\xBF\xBD\xEF\xBF\xBDo"), std::string::npos);  // the charset is ignored
  auto bytes = client.get_bytes("/habilus/latin1");
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->bytes.find("Informa\xE7\xE3o"), std::string::npos);

  // /redirect/10 takes ten hops to reach /redirect/0, the most the client follows; starting at 11
  // needs one more and fails as a network error.
  auto ten = client.get_text("/habilus/redirect/10");
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(ten->url, portal.base() + "/habilus/redirect/0");
  auto eleven = client.get_text("/habilus/redirect/11");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().code, ZavuzuErrorCode::network);
  EXPECT_EQ(eleven.error().message.rfind("network error: ", 0), 0u);
}

TEST(PortalClient, FormPostsAreEncodedInOrder) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  // With the log emptied here, log[0] is the POST itself, whatever requests follow it.
  portal.clear_log();
  auto r = client.post_form("/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f",
                            {{"a", "x y"}, {"b", ""}, {"ctl00$x", "&=ção"}});
  ASSERT_TRUE(r.ok());
  auto log = portal.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f");
  // Space becomes +, the empty value keeps its "b=", and ç and ã are escaped as their UTF-8 bytes
  // C3 A7 and C3 A3.
  EXPECT_EQ(log[0].body, "a=x+y&b=&ctl00%24x=%26%3D%C3%A7%C3%A3o");
}

TEST(PortalClient, AuthCookieTestFollowsCookieRulesAndResetForgetsEverything) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  EXPECT_FALSE(client.has_auth_cookie());
  ASSERT_TRUE(client.get_text("/habilus/set-cookies").ok());
  EXPECT_FALSE(client.has_auth_cookie());  // narrower path, another domain, expired: none counts

  auto login_post = client.post_form("/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f",
                                     {{"txtUserName", "ana.sequeira"}, {"txtUserPass", "s3gredo"}});
  ASSERT_TRUE(login_post.ok());
  EXPECT_TRUE(client.has_auth_cookie());  // set by the redirect answer
  client.reset();
  EXPECT_FALSE(client.has_auth_cookie());
  EXPECT_FALSE(client.logged_in());
  portal.clear_log();
  ASSERT_TRUE(client.get_text("/habilus/error500").ok());
  // The login also set ASP.NET_SessionId, so an empty Cookie header shows that reset() dropped
  // more than the login cookie.
  EXPECT_EQ(portal.requests().at(0).cookie, "");
}

TEST(PortalClient, AConversationKeepsOneConnectionAndClosesItAtItsEnd) {
  FakePortal portal;
  zavuzu::ZavuzuState state(make_client(portal.base()));
  auto all_closed = [&] {
    for (int i = 0; i < 400 && portal.open_connections() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return portal.open_connections() == 0;
  };
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard->login(zavuzu::ZavuzuCredentials{"ana.sequeira", "s3gredo"}).ok());
    for (int i = 0; i < 36; ++i) {
      auto page = i % 2 ? guard->get_text(zavuzu::kEntradaPath) : guard->get_text("/habilus/redirect/1");
      ASSERT_TRUE(page.ok()) << page.error().message;
    }
    EXPECT_GE(portal.requests().size(), 40u);
    EXPECT_EQ(portal.connections(), 1);
  }
  EXPECT_TRUE(all_closed()) << "the conversation's end closes its connection";

  // The next conversation connects anew and still holds the session.
  {
    auto guard = state.lock();
    portal.clear_log();
    ASSERT_TRUE(guard->verify_entrada().ok());
    EXPECT_EQ(portal.requests().size(), 1u);
    EXPECT_EQ(portal.connections(), 2);
  }
  EXPECT_TRUE(all_closed());
}

TEST(PortalClient, UnreachablePortalIsANetworkError) {
  // The inner scope destroys the portal, which closes its port; the address left in `dead` is well
  // formed but nothing listens there.
  std::string dead;
  {
    FakePortal gone;
    dead = gone.base();
  }
  ZavuzuClient client = make_client(dead);
  auto r = client.get_text("/habilus/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ZavuzuErrorCode::network);
  EXPECT_EQ(r.error().message.rfind("network error: ", 0), 0u);
}

}  // namespace
