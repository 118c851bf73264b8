// A Microsoft 365 mailbox through the page's commands against the fake Microsoft services: the
// sign-in parks it, the commit stores it, runs synchronise it with their status, events and
// renewed tokens, and the faults of the token endpoint and of Graph leave nothing half done.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/email/graph_commands.h"
#include "src/email/secrets.h"
#include "tests/email/mailbox_test_support.h"
#include "tests/email/graph_test_settings.h"
#include "tests/support/fake_microsoft.h"
#include "tests/support/session_keyring.h"

namespace {

using email::secrets::GraphSecret;
using test_support::FakeMicrosoft;

std::string message(int n) {
  return test_support::mail("Processo " + std::to_string(n), std::to_string(n) + "@cliente.pt", 1715677200 + n);
}

class GraphMailbox : public test_support::MailboxAppTest {
 protected:
  void SetUp() override {
    settings_ = test_support::fake_settings(fake_, [this] { return now_.load(); });
    start("quendra-graph-mailbox", test_support::test_imap_options(), settings_);
    fake_.add_folder("INBOX", "Caixa de Entrada", "", "inbox");
    fake_.add_folder("CASES", "Processos", "INBOX");
    for (int i = 0; i < 50; ++i) fake_.add_message(i % 2 ? "INBOX" : "CASES", "AAMk" + std::to_string(i) + "=",
                                                    "2024-05-14T09:" + std::to_string(10 + i) + ":00Z", message(i));
  }

  /// Signs in through the stand-in browser and commits the mailbox with both folders.
  std::string connect() { return commit_graph(settings_, {"INBOX", "CASES"}); }

  GraphSecret stored(const std::string& id) { return std::get<GraphSecret>(**email::secrets::load(id)); }

  FakeMicrosoft fake_;
  email::graph::Settings settings_;
  std::atomic<std::int64_t> now_{1715677200};
};

TEST_F(GraphMailbox, RunsTakeEveryMessageOnceAndKeepTheTokensFresh) {
  const std::string id = connect();
  const GraphSecret first = stored(id);
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(listed(id).size(), 40u);
  EXPECT_EQ(stored(id), first) << "a fresh token is stored again unchanged";

  // An hour later the token is renewed before the run, and the renewed tokens are kept.
  now_ += 3600;
  fake_.add_message("INBOX", "AAMkNEW=", "2024-06-01T08:00:00Z", message(99));
  ASSERT_TRUE(sync(id).ok());
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(listed(id).size(), 51u);
  EXPECT_EQ(stored(id).access_token, fake_.access_token());
  EXPECT_NE(stored(id).access_token, first.access_token);
  EXPECT_EQ(status_of(id)["status"], "ok");

  // A removal reported by the change feed leaves the listing.
  fake_.remove_message("INBOX", "AAMk1=");
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(listed(id).size(), 50u);

  // The cache file holds no token.
  std::ifstream in(home_ / ".local/share/tech.ostvik.quendra/email.sqlite", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  ASSERT_GT(bytes.str().size(), 0u);
  EXPECT_EQ(bytes.str().find(stored(id).access_token), std::string::npos);
  EXPECT_EQ(bytes.str().find(stored(id).refresh_token), std::string::npos);
}

TEST_F(GraphMailbox, ARefusedRenewalNeedsASignInAgain) {
  const std::string id = connect();
  const GraphSecret before = stored(id);
  now_ += 7200;
  fake_.refuse_refresh(true);
  EXPECT_EQ(sync(id).error(), "Microsoft token request failed");
  EXPECT_EQ(status_of(id)["status"], "needs_reauth");
  EXPECT_EQ(sync_events(id), (std::vector<std::string>{"started", "error: Microsoft token request failed"}));
  EXPECT_EQ(call("email_test_mailbox", {id}).error(), "Microsoft token request failed");
  EXPECT_EQ(call("email_list_mailbox_folders", {id}).error(), "Microsoft token request failed");
  EXPECT_EQ(stored(id), before);
  EXPECT_TRUE(listed(id).empty());
  for (const auto& [name, payload] : events_) EXPECT_EQ(payload.dump().find(before.refresh_token), std::string::npos);

  // Once the service takes the refresh again, a test heals the status.
  fake_.refuse_refresh(false);
  EXPECT_TRUE(call("email_test_mailbox", {id}).ok());
  EXPECT_EQ(status_of(id)["status"], "ok");
  EXPECT_TRUE(status_of(id)["lastSyncAt"].is_null());
}

TEST_F(GraphMailbox, GraphFaultsLoseNothing) {
  const std::string id = connect();
  // Throttling without end on one content request fails the whole run: nothing is stored.
  for (int i = 0; i < 4; ++i) fake_.fail_next({"/v1.0/me/messages/", 429, "", {{"Retry-After", "1"}}});
  EXPECT_EQ(sync(id).error(), "Microsoft Graph returned 429 Too Many Requests");
  EXPECT_TRUE(listed(id).empty());
  // An expired token at Graph (revoked) is the run's failure too.
  fake_.fail_next({"/v1.0/me/mailFolders", 401, R"({"error":{"code":"InvalidAuthenticationToken"}})", {}});
  EXPECT_EQ(sync(id).error(), "Microsoft Graph returned 401 Unauthorized");
  // The next runs start from the same cursors and take everything once.
  for (int run = 0; run < 3; ++run) ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(listed(id).size(), 50u);
  auto folders = call("email_list_mailbox_folders", {id});
  ASSERT_TRUE(folders.ok()) << folders.error();
  EXPECT_EQ((*folders)["folders"].dump(),
            R"([{"id":"INBOX","name":"Caixa de Entrada","checked":true},{"id":"CASES","name":"Caixa de Entrada/Processos","checked":true}])");
}

}  // namespace
