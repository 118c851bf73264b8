// The browser sign-in against the fake identity platform: PKCE, the loopback callback and its
// faults, the token and profile answers, and the parked mailbox of `email_begin_graph`.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "src/email/graph_commands.h"
#include "src/email/graph_request.h"
#include "src/email/ms_signin.h"
#include "tests/email/graph_test_settings.h"
#include "tests/support/fake_microsoft.h"

namespace {

using email::secrets::GraphSecret;
using namespace email::graph;
using test_support::AuthorizeMode;
using test_support::BrowserMode;
using test_support::FakeMicrosoft;

// Each case pairs raw request text with the value expected for `code`. `std::nullopt` means the
// parameter is absent or has no "=", while an empty string means "code=" was there with nothing
// after it. Names match by exact case, the first of two equal names wins, and the search stays
// inside the query of the request line.
TEST(SignInPieces, QueryParam) {
  const std::string head = "\r\nHost: 127.0.0.1\r\n\r\n";
  // "%2F" becomes "/" and "+" a space, so "a%2Fb+c" reads "a/b c". Broken escapes such as "%zz" or
  // a final "%3" stay as written, and the lone byte FF, which is not UTF-8, turns into U+FFFD (EF
  // BF BD). The value starts after the first "=", so "x=y%3" keeps its own "=", and a second "?"
  // is ordinary text. The case with X-Code has a `code` in a header and another in the body, and
  // neither may be picked up.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"GET /callback?code=a%2Fb+c&state=x HTTP/1.1" + head, "a/b c"},
      {"GET /callback?code=first&code=second HTTP/1.1", "first"},
      {"GET /callback?error=access_denied HTTP/1.1", std::nullopt},
      {"GET /callback?code HTTP/1.1", std::nullopt},
      {"GET /callback?code= HTTP/1.1", ""},
      {"GET /callback?Code=x HTTP/1.1", std::nullopt},
      {"GET /callback?code=%zz HTTP/1.1", "%zz"},
      {"GET /callback?code=%C3%A9 HTTP/1.1", "é"},
      {"GET /callback?code=%FF HTTP/1.1", "\xEF\xBF\xBD"},
      {"GET /callback?code=x=y%3 HTTP/1.1", "x=y%3"},
      {"GET /callback?a=1&code=2?3 HTTP/1.1", "2?3"},
      {"GET /callback HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
      {"GET /callback HTTP/1.1\r\nX-Code: /callback?code=1\r\n\r\ncode=2", std::nullopt},
      {"GET /cb?code=partial", "partial"},
  };
  for (const auto& [request, value] : cases) EXPECT_EQ(query_param(request, "code"), value) << request;
}

TEST(SignInPieces, ReadCallback) {
  using Kind = CallbackReading::Kind;
  const std::string state = "Zq3-x_9";
  const std::vector<std::tuple<std::string, Kind, std::string>> cases = {
      {"GET /callback?code=M.C5%2B&state=Zq3-x_9&session_state=4b1e HTTP/1.1\r\n\r\n", Kind::code, "M.C5+"},
      {"GET /callback?state=%5Aq3%2Dx_9&code= HTTP/1.1\r\n\r\n", Kind::code, ""},  // encoded by the browser
      {"GET /callback?error=access_denied&error_description=AADSTS65004&state=Zq3-x_9 HTTP/1.1", Kind::refused,
       "access_denied"},
      {"GET /callback?state=Zq3-x_9&error=%3Cb%3Eno%20way%3C/b%3E&code=x HTTP/1.1", Kind::refused, "bnowayb"},
      {"GET /callback?state=Zq3-x_9&session_state=4b1e HTTP/1.1", Kind::no_code, ""},
      {"GET /callback?code=x&state=Zq3-x_9x HTTP/1.1", Kind::wrong_state, ""},
      {"GET /callback?code=x&state=zq3-x_9 HTTP/1.1", Kind::wrong_state, ""},
      {"GET /callback?error=access_denied HTTP/1.1", Kind::wrong_state, ""},
      {"GET /callback?code=x&state=other&state=Zq3-x_9 HTTP/1.1", Kind::wrong_state, ""},  // the first one counts
      {"GET /callback?code=x&state=Zq3-x_9%00 HTTP/1.1", Kind::wrong_state, ""},
      {"GET /callback HTTP/1.1\r\nCookie: state=Zq3-x_9; code=x\r\n\r\n", Kind::wrong_state, ""},
      {"GET /callback#state=Zq3-x_9&code=x HTTP/1.1", Kind::other_path, ""},
      {"GET /?code=x&state=Zq3-x_9 HTTP/1.1", Kind::other_path, ""},
      {"", Kind::other_path, ""},
  };
  for (const auto& [head, kind, value] : cases) {
    const auto reading = read_callback(head, state);
    EXPECT_EQ(reading.kind, kind) << head;
    EXPECT_EQ(reading.value, value) << head;
  }
}

TEST(SignInPieces, RandomBytesChallengeAndIds) {
  EXPECT_EQ(rand_bytes(0)->size(), 0u);
  EXPECT_EQ(rand_bytes(32)->size(), 32u);
  // Two draws of 32 bytes agree with a chance of 2^-256, so equality here means the bytes are not
  // random.
  EXPECT_NE(*rand_bytes(32), *rand_bytes(32));
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters; a padded encoding would
  // give 44.
  EXPECT_EQ(base64url(std::string(32, '\xff')).size(), 43u);
  // Worked out apart: base64url(SHA-256(verifier)) without padding.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K1qs8SuOGTjFtLHhqMdbT_Y4ME"), "n1I8xvh5_eWJ8s_1pOGd_vbq-N5-w-3GkARVCZBP9zM");
  // The fixed "4" and the [89ab] are the version and variant digits of a random (version 4) UUID.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(*random_uuid(), uuid));
}

// `mail` wins over `userPrincipalName`, which serves only when `mail` is missing altogether. A
// `mail` that is present but null or not a string is an error and does not fall back, and an
// answer that is not an object gives the same error.
TEST(SignInPieces, ProfileAddress) {
  using framework::Json;
  EXPECT_EQ(*address_of_profile(Json::parse(R"({"mail":"a@b.pt","userPrincipalName":"u@b.pt"})")), "a@b.pt");
  EXPECT_EQ(*address_of_profile(Json::parse(R"({"userPrincipalName":"u@b.pt"})")), "u@b.pt");
  for (const char* bad : {R"({"mail":null,"userPrincipalName":"u@b.pt"})", R"({})", R"({"mail":5})", R"([])"})
    EXPECT_EQ(address_of_profile(Json::parse(bad)).error(), "Microsoft profile has no mailbox address") << bad;
}

// Runs each sign-in against a fake platform owned by the fixture, with one folder nested in
// another so that the path names can be checked.
class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    // The clock stands still, so the expiry of a token can be compared as an exact number.
    settings_ = test_support::fake_settings(fake_, [] { return std::int64_t{1715677200}; });
    fake_.add_folder("INBOX", "Caixa de Entrada", "", "inbox");
    fake_.add_folder("JUNK", "Lixo Eletrónico", "", "junkemail");
    fake_.add_folder("CASES", "Processos", "INBOX");
  }

  /// A browser that does what `mode` says with the authorize address, remembering it.
  BrowserOpener browser(BrowserMode mode = BrowserMode::Follow) {
    // The opener captures the fixture by pointer and the mode by value, so it must not outlive the
    // test that made it.
    return [this, mode](const std::string& url) -> base::Result<void> {
      {
        std::lock_guard<std::mutex> g(authorize_lock_);  // two sign-ins may open the browser at once
        authorize_ = url;
      }
      // The visit runs after the lock is released, so one browser's visit does not hold up the
      // other sign-in's opener.
      test_support::fake_browser_visit(url, settings_.extra_ca_file, mode);
      return {};
    };
  }

  FakeMicrosoft fake_;
  Settings settings_;
  std::mutex authorize_lock_;
  // Holds the last address opened. Tests read it without the lock, which is fine only once the
  // sign-in has returned and no second one is running.
  std::string authorize_;
};

// Tries a loopback connection and takes a failed connect to mean that nobody listens there any
// more, which is how the tests see that a sign-in has closed its callback listener.
bool port_is_free(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool refused = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(s);
  return refused;
}

int callback_port(const std::string& authorize) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(authorize, m, std::regex("redirect_uri=http%3A%2F%2F127.0.0.1%3A([0-9]+)%2Fcallback&")));
  return m.empty() ? 0 : std::stoi(m[1]);
}

std::string state_of(const std::string& authorize) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(authorize, m, std::regex("&state=([A-Za-z0-9_-]+)$")));
  return m.empty() ? "" : m[1].str();
}

/// Sends a raw request head to the listener and answers the status line it got back ("" for
/// none: the connection was closed without an answer).
std::string status_of(int port, const std::string& head) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(s, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buffer[512];
    for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(s);
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(SignInTest, BeginGraphSignsInAndParksTheMailbox) {
  email::EmailState state;
  auto begun = email::commands::begin_graph(settings_, browser(BrowserMode::WrongPathFirst), state);
  ASSERT_TRUE(begun.ok()) << begun.error();
  const framework::Json& j = *begun;
  ASSERT_EQ(j.size(), 3u);
  // The pending id must come first, so the JSON has to keep insertion order; sorted keys would
  // start with "address".
  EXPECT_EQ(j.begin().key(), "pendingId");
  EXPECT_EQ(j["address"], "ana.silva@firma.pt");
  // Comparing the dump also fixes the order of folders and keys. CASES hangs under INBOX and so
  // carries its parent's name in front of its own, and of the three only the junk folder comes
  // unchecked.
  EXPECT_EQ(j["folders"].dump(),
            R"([{"id":"INBOX","name":"Caixa de Entrada","checked":true},{"id":"JUNK","name":"Lixo Eletrónico","checked":false},)"
            R"({"id":"CASES","name":"Caixa de Entrada/Processos","checked":true}])");

  // The authorize address: the parameters in their order, the scope and redirect encoded, S256.
  const std::string prefix = fake_.login_base() + "/common/oauth2/v2.0/authorize?client_id=5f0c1f7e-2b7a-4f0e-9d55-1b1d3c6a7e21"
                             "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  EXPECT_EQ(authorize_.rfind(prefix, 0), 0u) << authorize_;
  // The challenge is a SHA-256 digest, 32 bytes, hence 43 characters. The closing "$" makes
  // `state` the last parameter.
  EXPECT_TRUE(std::regex_search(authorize_, std::regex("%2Fcallback&response_mode=query&scope=https%3A%2F%2F127.0.0.1%3A[0-9]+"
                                                       "%2FMail.Read%20offline_access&code_challenge=[A-Za-z0-9_-]{43}"
                                                       "&code_challenge_method=S256&prompt=select_account&state=[A-Za-z0-9_-]{43}$")));
  EXPECT_TRUE(port_is_free(callback_port(authorize_)));

  // The code exchange (the fake checked the verifier against the challenge), then the profile.
  const auto sent = fake_.requests();
  std::vector<std::string> targets;
  // The query is cut off because the authorize address differs on each run; a target without "?"
  // is kept whole.
  for (const auto& r : sent) targets.push_back(r.target.substr(0, r.target.find('?')));
  EXPECT_EQ(targets[0], "/common/oauth2/v2.0/authorize");
  EXPECT_EQ(targets[1], "/common/oauth2/v2.0/token");
  EXPECT_EQ(sent[2].target, "/v1.0/me?$select=mail,userPrincipalName");
  // The code ends in "+/=" once decoded from the callback, so the exchange must encode it again as
  // "%2B%2F%3D"; sent raw, the "+" would be read as a space in a form body.
  EXPECT_TRUE(std::regex_match(sent[1].body, std::regex("client_id=5f0c1f7e-2b7a-4f0e-9d55-1b1d3c6a7e21&grant_type=authorization_code"
                                                        "&code=M.C507_BAY.2.U.code-[0-9]+%2B%2F%3D&redirect_uri=http%3A%2F%2F127.0.0.1%3A[0-9]+"
                                                        "%2Fcallback&code_verifier=[A-Za-z0-9_-]{43}")))
      << sent[1].body;

  // The pending entry holds the tokens; nothing else does.
  auto pending = state.with_pending([&](std::map<std::string, email::PendingGraph>& p) -> base::Result<email::PendingGraph> {
    // `at` throws when the returned id has no entry, which fails the test, and the entry is copied
    // out to be examined after `with_pending` ends.
    return p.at(j["pendingId"].get<std::string>());
  });
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->address, "ana.silva@firma.pt");
  // The expiry is stored as an absolute time: the fixed clock plus the 3599 seconds of the token
  // answer, 1715680799.
  EXPECT_EQ(std::get<GraphSecret>(pending->secret),
            (GraphSecret{fake_.refresh_token(), fake_.access_token(), 1715677200 + 3599}));
  EXPECT_EQ(begun->dump().find(fake_.access_token()), std::string::npos);
}

TEST_F(SignInTest, BrowserReturnsThatEndTheSignIn) {
  struct Case {
    AuthorizeMode mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {AuthorizeMode::Denied, "Microsoft sign-in was refused: access_denied"},
      {AuthorizeMode::NoCode, "Microsoft sign-in did not return a code"},
  };
  for (const Case& c : cases) {
    fake_.set_authorize_mode(c.mode);
    email::EmailState state;
    auto begun = email::commands::begin_graph(settings_, browser(), state);
    EXPECT_EQ(begun.ok() ? "" : begun.error(), c.error);
    EXPECT_EQ(fake_.count("/common/oauth2/v2.0/token"), 0u);
    EXPECT_TRUE(port_is_free(callback_port(authorize_)));
    fake_.clear_log();
  }
}

TEST_F(SignInTest, TokenAndProfileFaults) {
  struct Case {
    int status;
    std::string token_body;
    std::string profile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, R"({"token_type":"Bearer","expires_in":3599})", "", "error decoding response body"},
      {200, R"({"access_token":"x","expires_in":"3599"})", "", "error decoding response body"},
      {400, R"({"error":"invalid_grant"})", "", "Microsoft token request failed"},
      // A number beyond a double's range makes an answer malformed, not a fault of the command.
      {200, R"({"access_token":"x","expires_in":3599,"ext_expires_in":1e400})", "", "error decoding response body"},
      {0, "", R"({"mail":"ana@firma.pt","id":-1e400})", "invalid number at line 1 column 33"},
      {0, "", R"({"mail":null,"userPrincipalName":"ana@firma.pt"})", "Microsoft profile has no mailbox address"},
  };
  for (const Case& c : cases) {
    if (c.status) fake_.script_token_answer(c.status, c.token_body);
    if (!c.profile.empty()) fake_.set_profile(c.profile);
    email::EmailState state;
    auto begun = email::commands::begin_graph(settings_, browser(), state);
    EXPECT_EQ(begun.ok() ? "" : begun.error(), c.error);
    state.with_pending([](std::map<std::string, email::PendingGraph>& p) -> base::Result<void> {
      EXPECT_TRUE(p.empty());
      return {};
    });
  }
  // A profile with only a user principal name, and a token answer without refresh token.
  fake_.set_profile(R"({"userPrincipalName":"ana@firma.onmicrosoft.com"})");
  fake_.script_token_answer(200, R"({"access_token":")" + fake_.issue_tokens().first + R"(","expires_in":3599})");
  auto signed_in = sign_in(settings_, browser());
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  EXPECT_EQ(signed_in->address, "ana@firma.onmicrosoft.com");
  EXPECT_EQ(std::get<GraphSecret>(signed_in->secret).refresh_token, "");
}

TEST_F(SignInTest, CallbacksWithoutTheRightStateAreAnswered400AndTheWaitGoesOn) {
  // Anyone on the machine may find the port: what comes without the state sent ends nothing.
  std::vector<std::pair<std::string, std::string>> seen;  // request, status line
  std::thread visitor;
  const BrowserOpener opener = [&](const std::string& url) -> base::Result<void> {
    // Another process first, then the browser, while the listener waits.
    visitor = std::thread([&, url] {
      const int port = callback_port(url);
      const std::string state = state_of(url);
      const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUser-Agent: curl/7.88.1\r\n\r\n";
      for (const std::string& target : std::vector<std::string>{
               "/callback?code=M.C507_BAY.stolen&state=" + state + "x", "/callback?code=M.C507_BAY.stolen",
            "/callback?code=M.C507_BAY.stolen&state=", "/callback?code=M.C507_BAY.stolen&State=" + state,
            "/callback?error=access_denied&state=wrong", "/callback?error=access_denied",
            "/callback?state=" + state.substr(1) + "&code=M.C507_BAY.stolen",
            "/favicon.ico?code=M.C507_BAY.stolen&state=" + state, "/callback/?code=x&state=" + state})
        seen.emplace_back(target, status_of(port, "GET " + target + host));
      seen.emplace_back("(no request line)", status_of(port, "\r\n\r\n"));
      test_support::fake_browser_follow(url, settings_.extra_ca_file);
    });
    return {};
  };
  auto signed_in = sign_in(settings_, opener, std::chrono::seconds(20));
  visitor.join();
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  EXPECT_EQ(signed_in->address, "ana.silva@firma.pt");
  ASSERT_EQ(seen.size(), 10u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const bool other_path = i == 7 || i == 8 || i == 9;
    EXPECT_EQ(seen[i].second, other_path ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 400 Bad Request") << seen[i].first;
  }
  // Only the browser's own code was exchanged.
  const auto sent = fake_.requests();
  ASSERT_EQ(fake_.count("/common/oauth2/v2.0/token"), 1u);
  for (const auto& r : sent) EXPECT_EQ(r.body.find("stolen"), std::string::npos);

  // A return with a wrong state and nothing after it: the wait runs to its end.
  fake_.set_authorize_mode(AuthorizeMode::WrongState);
  const auto start = std::chrono::steady_clock::now();
  auto wrong = sign_in(settings_, browser(), std::chrono::milliseconds(800));
  EXPECT_EQ(wrong.ok() ? "" : wrong.error(), "Microsoft sign-in was not completed in time");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_TRUE(port_is_free(callback_port(authorize_)));
}

TEST_F(SignInTest, AFloodOfWrongCallbacksNeitherEndsNorOutlastsTheWait) {
  // Eight senders that go on until told to stop, each waiting for its answer.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> answered{0}, other{0};
  std::vector<std::thread> senders;
  const auto flood = [&](int port) {
    for (int t = 0; t < 8; ++t)
      senders.emplace_back([&, port, t] {
        const std::string head = "GET /callback?code=flood&state=guess" + std::to_string(t) + " HTTP/1.1\r\n\r\n";
        while (!stop) {
          const std::string status = status_of(port, head);
          if (status == "HTTP/1.1 400 Bad Request") ++answered;
          else if (!status.empty()) ++other;
        }
      });
  };
  const auto stop_flood = [&] {
    stop = true;
    for (auto& t : senders) t.join();
    senders.clear();
    stop = false;
  };

  // The browser comes back in the middle of the flood: the sign-in completes.
  std::thread browser_thread;
  const BrowserOpener opener = [&](const std::string& url) -> base::Result<void> {
    flood(callback_port(url));
    browser_thread = std::thread([&, url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      test_support::fake_browser_follow(url, settings_.extra_ca_file);
    });
    return {};
  };
  auto signed_in = sign_in(settings_, opener, std::chrono::seconds(30));
  browser_thread.join();
  stop_flood();
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  EXPECT_GT(answered.load(), 100u);
  EXPECT_EQ(other.load(), 0u);

  // No browser at all: the flood does not keep the wait going past its bound.
  const BrowserOpener flood_only = [&](const std::string& url) -> base::Result<void> {
    flood(callback_port(url));
    return {};
  };
  const auto start = std::chrono::steady_clock::now();
  auto never = sign_in(settings_, flood_only, std::chrono::milliseconds(1500));
  const auto took = std::chrono::steady_clock::now() - start;
  stop_flood();
  EXPECT_EQ(never.ok() ? "" : never.error(), "Microsoft sign-in was not completed in time");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(SignInTest, TheWaitIsBoundedAndAStalledConnectionHoldsNothingUp) {
  auto never = sign_in(settings_, browser(BrowserMode::NeverReturn), std::chrono::milliseconds(300));
  EXPECT_EQ(never.ok() ? "" : never.error(), "Microsoft sign-in was not completed in time");
  EXPECT_TRUE(port_is_free(callback_port(authorize_)));

  const auto start = std::chrono::steady_clock::now();
  auto silent = sign_in(settings_, browser(BrowserMode::SilentConnection), std::chrono::seconds(20));
  ASSERT_TRUE(silent.ok()) << silent.error();
  // Finishing well under the 20 second limit shows that the real callback was served while the
  // silent connection was still open, not after the wait ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A browser that cannot be opened ends the sign-in before anything waits.
  auto closed = sign_in(settings_, [](const std::string&) -> base::Result<void> { return base::err("no browser"); });
  EXPECT_EQ(closed.ok() ? "" : closed.error(), "no browser");
}

TEST_F(SignInTest, TwoSignInsAtOnce) {
  email::EmailState state;
  // The empty errors are only starting values. Each thread writes its own result, and both are
  // read after the joins, so they need no lock.
  base::Result<framework::Json> first = base::err(""), second = base::err("");
  std::thread a([&] { first = email::commands::begin_graph(settings_, browser(), state); });
  std::thread b([&] { second = email::commands::begin_graph(settings_, browser(), state); });
  a.join();
  b.join();
  // Each has its own listener, verifier and pending id.
  std::set<std::string> ids;
  for (auto* r : {&first, &second}) {
    ASSERT_TRUE(r->ok()) << r->error();
    ids.insert((**r)["pendingId"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u);
  state.with_pending([&](std::map<std::string, email::PendingGraph>& p) -> base::Result<void> {
    // As many entries as distinct ids means that neither sign-in overwrote the other's.
    EXPECT_EQ(p.size(), ids.size());
    return {};
  });
}

}  // namespace
