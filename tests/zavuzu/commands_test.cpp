// The status, credential, preference and connection-test commands against the fake portal, with
// the secret store in a session keyring of this test's own.
#include "src/zavuzu/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/secret_store/secret_store.h"
#include "src/zavuzu/secrets.h"
#include "tests/support/session_keyring.h"
#include "tests/zavuzu/fake_portal.h"

namespace commands = zavuzu::commands;
using test_support::FakePortal;

namespace {

// Gives each test a portal and a client state of its own. The secret store is shared by the whole
// program, so the entries are wiped both before and after a test.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wipe();
    // create() may hold an error instead of a client; std::get then throws and the test fails
    // during set-up.
    auto c = zavuzu::ZavuzuClient::create(portal_.base());
    state_ = std::make_unique<zavuzu::ZavuzuState>(std::move(std::get<zavuzu::ZavuzuClient>(c)));
  }
  void TearDown() override { wipe(); }
  // Results are dropped because an entry that was never stored is an ordinary case here.
  static void wipe() {
    (void)platform::secret_store::remove(zavuzu::secrets::kService, "credentials");
    (void)platform::secret_store::remove(zavuzu::secrets::kService, "preferences");
  }
  // Folds success and failure into one string, so one comparison checks both which it was and what
  // it said; a command with nothing to return shows as "null".
  static std::string answer(const app::Outcome& o) { return o.ok() ? o->dump() : "error: " + o.error(); }
  // Compares the whole logged target, query included, so an entry page request with a query string
  // would not count.
  int entrada_requests() {
    int n = 0;
    for (const auto& r : portal_.requests()) n += r.path == "/habilus/myhabilus/Entrada.aspx";
    return n;
  }

  // Declared before state_, hence destroyed after it: the client goes while its portal is still
  // up.
  FakePortal portal_;
  std::unique_ptr<zavuzu::ZavuzuState> state_;
};

// The user name comes back with its spaces, and clearing the credentials leaves fetchUnread as it
// was saved.
TEST_F(CommandsTest, StatusBeforeAndAfterSavingAndClearing) {
  EXPECT_EQ(answer(commands::get_status()), R"({"configured":false,"username":null,"fetchUnread":false})");
  EXPECT_EQ(answer(commands::save_credentials(*state_, " ana ", "p")), "null");
  EXPECT_EQ(answer(commands::save_preferences(true)), "null");
  EXPECT_EQ(answer(commands::get_status()), R"({"configured":true,"username":" ana ","fetchUnread":true})");
  EXPECT_EQ(answer(commands::clear_credentials(*state_)), "null");
  EXPECT_EQ(answer(commands::get_status()), R"({"configured":false,"username":null,"fetchUnread":true})");
  EXPECT_EQ(answer(commands::clear_credentials(*state_)), "null");  // nothing stored: still fine
}

TEST_F(CommandsTest, StatusRejectsUnreadableEntriesAndSavingPreferencesRecovers) {
  // Written straight to the store, since save_preferences takes a bool and could not produce the
  // number 1. The credentials saved next are valid, so the failure can come from the preferences
  // alone.
  ASSERT_TRUE(platform::secret_store::set(zavuzu::secrets::kService, "preferences", "{\"fetchUnread\":1}").ok());
  ASSERT_TRUE(zavuzu::secrets::save({"ana", "p"}).ok());
  auto r = commands::get_status();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("failed to parse stored preferences: ", 0), 0u) << r.error();
  EXPECT_EQ(answer(commands::save_preferences(false)), "null");
  EXPECT_EQ(answer(commands::get_status()), R"({"configured":true,"username":"ana","fetchUnread":false})");

  // Valid JSON of the wrong shape: the status must fail rather than report the account as not
  // configured.
  ASSERT_TRUE(platform::secret_store::set(zavuzu::secrets::kService, "credentials", "[\"ana\",\"p\"]").ok());
  auto c = commands::get_status();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "failed to parse stored credentials: invalid type: sequence, expected struct ZavuzuCredentials");
}

// A failed connection test is still a successful outcome whose JSON says ok:false; were it an
// error, answer() would put "error: " in front.
TEST_F(CommandsTest, ConnectionTestAnswers) {
  EXPECT_EQ(answer(commands::test_connection(*state_)),
            R"({"ok":false,"code":"not_configured","message":"ZAVUZU credentials are not configured"})");
  EXPECT_TRUE(portal_.requests().empty());

  ASSERT_TRUE(commands::save_credentials(*state_, "ana.sequeira", "wrong").ok());
  EXPECT_EQ(answer(commands::test_connection(*state_)),
            R"({"ok":false,"code":"invalid_credentials","message":"Utilizador ou palavra-passe inválidos."})");

  ASSERT_TRUE(commands::save_credentials(*state_, "ana.sequeira", "s3gredo").ok());
  EXPECT_EQ(answer(commands::test_connection(*state_)), R"({"ok":true})");
  EXPECT_TRUE(state_->lock()->logged_in());

  // A second test reuses the session: two entry page checks in a row, no login.
  portal_.clear_log();
  EXPECT_EQ(answer(commands::test_connection(*state_)), R"({"ok":true})");
  EXPECT_EQ(entrada_requests(), 2);
  EXPECT_EQ(portal_.requests().size(), 2u);

  // Expiring the session is what forces a new login. With the old cookie still accepted the client
  // would not need the login page, and the CAPTCHA on it would go unseen.
  portal_.captcha_first = true;
  portal_.expire_sessions();
  EXPECT_EQ(answer(commands::test_connection(*state_)),
            R"({"ok":false,"code":"captcha_required","message":"ZAVUZU requires a CAPTCHA; automated login is not possible"})");
  portal_.captcha_first = false;

  // A stored entry that cannot be read is reported inside the answer here, whereas get_status
  // returns it as an error.
  ASSERT_TRUE(platform::secret_store::set(zavuzu::secrets::kService, "credentials", "{\"username\":\"ana\"}").ok());
  EXPECT_EQ(answer(commands::test_connection(*state_)),
            R"({"ok":false,"code":"unexpected_response","message":"failed to parse stored credentials: missing field `password`"})");
}

TEST_F(CommandsTest, SavingResetsTheSessionOnlyWhenTheStoreChanged) {
  ASSERT_TRUE(commands::save_credentials(*state_, "ana.sequeira", "s3gredo").ok());
  // Logs in first, so that there is a session for the saves below to keep or lose.
  ASSERT_TRUE(commands::test_connection(*state_)->at("ok").get<bool>());
  auto refused = commands::save_credentials(*state_, "  ", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "username and password are required");
  // The guard from lock() is a temporary that ends with this statement; held longer, it would
  // block the next save that has to reset the client.
  EXPECT_TRUE(state_->lock()->logged_in());  // a refused save leaves the session alone
  ASSERT_TRUE(commands::save_preferences(true).ok());
  EXPECT_TRUE(state_->lock()->logged_in());
  // The same pair as already stored: a successful save drops the session even when the values do
  // not differ.
  ASSERT_TRUE(commands::save_credentials(*state_, "ana.sequeira", "s3gredo").ok());
  EXPECT_FALSE(state_->lock()->logged_in());
  EXPECT_FALSE(state_->lock()->has_auth_cookie());
}

TEST_F(CommandsTest, CredentialWritesHappenAtOnceButTheAnswerWaitsForThePortalLock) {
  std::atomic<bool> answered{false};
  {
    // Held through a pointer so that it can be released in the middle of the block. The checks
    // that follow must not return early: `saver` would be destroyed first, and the destructor of a
    // std::async future waits for a task that is itself waiting for this guard.
    auto guard = std::make_shared<zavuzu::ZavuzuState::Guard>(state_->lock());  // a running conversation
    auto saver = std::async(std::launch::async, [&] {
      auto r = commands::save_credentials(*state_, "nova", "p");
      answered = true;
      return r.ok();
    });
    // The store changes at once; the status never waits for the lock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls because the saver runs on its own thread. If the entry has not appeared within ten
    // seconds the loop just ends, and the comparison after it reports the failure.
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = commands::get_status();
      if (s.ok() && s->at("configured").get<bool>()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(answer(commands::get_status()), R"({"configured":true,"username":"nova","fetchUnread":false})");
    // Leaves time for a save that ignores the lock to answer, which the next check would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered.load());
    guard.reset();
    EXPECT_TRUE(saver.get());
  }
  EXPECT_TRUE(answered.load());
}

TEST_F(CommandsTest, ConnectionTestsAtTheSameTimeRunOneAfterTheOther) {
  ASSERT_TRUE(commands::save_credentials(*state_, "ana.sequeira", "s3gredo").ok());
  // Drops earlier requests so that the counts below cover the three tests alone.
  portal_.clear_log();
  std::vector<std::future<std::string>> tests;
  for (int i = 0; i < 3; ++i)
    tests.push_back(std::async(std::launch::async, [&] { return answer(commands::test_connection(*state_)); }));
  for (auto& t : tests) EXPECT_EQ(t.get(), R"({"ok":true})");
  // One login; the later tests reuse its session: each checks the entry page twice.
  int posts = 0;
  // A comparison adds 0 or 1. Fetching the login page is a GET, so the sum counts submitted
  // logins.
  for (const auto& r : portal_.requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(entrada_requests(), 1 + 1 + 2 + 2);  // the login's redirect, its check, then two each
}

}  // namespace
