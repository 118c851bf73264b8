// A mailbox removed while its synchronisation run is in flight gets nothing back: the run stores
// no message and no cursor for it, leaves no secret behind, answers "mailbox not found" and
// reports it as an "error" event. An IMAP run held up by a scripted server that stalls inside its
// FETCH, and a Microsoft 365 run paused by throttling, each see `email_disconnect` meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "src/email/graph_commands.h"
#include "src/email/secrets.h"
#include "tests/email/graph_test_settings.h"
#include "tests/email/mailbox_test_support.h"
#include "tests/email/scripted_imap.h"
#include "tests/support/fake_microsoft.h"
#include "tests/support/session_keyring.h"

namespace {

std::string fetched(int uid, const std::string& body) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
         std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

class RemovedMailbox : public test_support::MailboxAppTest {
 protected:
  /// The account's rows left in the cache tables a run writes.
  std::int64_t rows_of(const std::string& account) {
    std::int64_t total = 0;
    for (const char* table : {"messages", "attachments", "folders", "accounts"}) {
      auto counted = app_.state<email::EmailState>().with_db(app_, [&](email::cache::Connection& db) -> base::Result<std::int64_t> {
        const std::string column = std::string(table) == "accounts" ? "id" : "account_id";
        auto stmt = db.prepare("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " = ?1");
        if (!stmt.ok()) return base::err(stmt.error());
        if (auto bound = stmt->bind_text(1, std::string_view(account)); !bound.ok()) return base::err(bound.error());
        if (auto row = stmt->step(); !row.ok()) return base::err(row.error());
        return stmt->int64(0);
      });
      EXPECT_TRUE(counted.ok()) << counted.error();
      total += counted.ok() ? *counted : 0;
    }
    return total;
  }

  /// Checks what a run of a removed mailbox leaves: the answer, the events, no rows, no secret.
  void expect_nothing_left(const std::string& account, const app::Outcome& run) {
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "mailbox not found");
    EXPECT_EQ(sync_events(account), (std::vector<std::string>{"started", "error: mailbox not found"}));
    EXPECT_EQ(rows_of(account), 0);
    auto secret = email::secrets::load(account);
    ASSERT_TRUE(secret.ok()) << secret.error();
    EXPECT_FALSE(secret->has_value()) << "the run saved the removed mailbox's secret again";
  }
};

TEST_F(RemovedMailbox, AnImapRunStoresNothingForAMailboxRemovedDuringItsFetch) {
  start("quendra-removed-imap");
  std::promise<void> fetching, disconnected;
  auto go = disconnected.get_future().share();
  std::atomic<int> logins{0};
  test_support::ScriptedImap server(
      [&](const std::string& line) -> std::string {
        const std::string tag = line.substr(0, line.find(' '));
        if (line.find(" LOGIN ") != std::string::npos) {
          ++logins;
          return tag + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n";
        }
        if (line.find(" LIST ") != std::string::npos) return "* LIST () \"/\" INBOX\r\n" + tag + " OK listed\r\n";
        if (line.find(" SELECT ") != std::string::npos) return "* OK [UIDVALIDITY 4] v\r\n" + tag + " OK selected\r\n";
        if (line.find(" UID SEARCH ") != std::string::npos) return "* SEARCH 1 2\r\n" + tag + " OK searched\r\n";
        if (line.find(" UID FETCH ") != std::string::npos) {
          fetching.set_value();
          go.wait_for(std::chrono::seconds(10));  // the server stalls until the mailbox is gone
          return fetched(2, test_support::mail("Dois", "2@x")) + fetched(1, test_support::mail("Um", "1@x")) + tag +
                 " OK fetched\r\n";
        }
        if (line.find(" LOGOUT") != std::string::npos) return tag + " OK bye\r\n\x04";
        return "";
      },
      2);
  auto committed = commit_imap(std::nullopt, "ana@x.pt", server.host_text(), "ana", "s3nha", {"INBOX"});
  ASSERT_TRUE(committed.ok()) << committed.error();
  const std::string id = (*committed)["id"];

  auto run = std::async(std::launch::async, [&] { return sync(id); });
  ASSERT_EQ(fetching.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(call("email_disconnect", {id}).ok());
  disconnected.set_value();
  expect_nothing_left(id, run.get());
}

TEST_F(RemovedMailbox, AMicrosoftRunPausedByThrottlingGivesNoTokenBackToARemovedMailbox) {
  test_support::FakeMicrosoft fake;
  std::atomic<std::int64_t> now{1715677200};
  std::string removing;  // the account the next pause removes
  email::graph::Settings settings = test_support::fake_settings(fake, [&] { return now.load(); });
  settings.sleep = [&](std::chrono::seconds) {
    if (removing.empty()) return;
    EXPECT_TRUE(call("email_disconnect", {std::exchange(removing, std::string())}).ok());
  };
  start("quendra-removed-graph", test_support::test_imap_options(), settings);
  fake.add_folder("INBOX", "Caixa de Entrada", "", "inbox");
  for (int i = 0; i < 3; ++i) {
    fake.add_message("INBOX", "AAMk" + std::to_string(i) + "=", "2024-05-14T09:1" + std::to_string(i) + ":00Z",
                     test_support::mail("Processo " + std::to_string(i), std::to_string(i) + "@cliente.pt"));
  }
  auto begun = email::commands::begin_graph(
      settings,
      [&](const std::string& url) -> base::Result<void> {
        test_support::fake_browser_visit(url, settings.extra_ca_file);
        return {};
      },
      app_.state<email::EmailState>());
  ASSERT_TRUE(begun.ok()) << begun.error();
  auto committed = call("email_commit_mailbox", {std::monostate{}, (*begun)["pendingId"].get<std::string>(),
                                                 std::string("graph"), std::string("ana.silva@firma.pt"), std::string(),
                                                 std::string(), std::string(), std::monostate{},
                                                 std::vector<std::string>{"INBOX"}});
  ASSERT_TRUE(committed.ok()) << committed.error();
  const std::string id = (*committed)["id"];

  // The second content request is throttled once; the run waits, and meanwhile the mailbox goes.
  fake.fail_next({"/v1.0/me/messages/", 429, "", {{"Retry-After", "1"}}});
  removing = id;
  expect_nothing_left(id, sync(id));
  EXPECT_TRUE(removing.empty()) << "the run never paused";
}

}  // namespace
