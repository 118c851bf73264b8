// Nothing is lost when the process dies in the middle of a Microsoft 365 run: a process
// synchronising a mailbox from the fake Microsoft services is killed (SIGKILL) at random moments
// again and again; synchronising to the end afterwards leaves every message once in a file that
// passes SQLite's integrity check.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "src/email/graph_commands.h"
#include "tests/email/graph_test_settings.h"
#include "tests/email/mailbox_test_support.h"
#include "tests/support/fake_microsoft.h"
#include "tests/support/session_keyring.h"
#include "tests/support/sqlite_rows.h"

namespace {

class GraphKill : public test_support::MailboxAppTest {
 protected:
  void SetUp() override {
    settings_ = test_support::fake_settings(fake_, [] { return std::int64_t{1715677200}; });
    start("quendra-graph-kill", test_support::test_imap_options(), settings_);
  }

  /// Signs in through the stand-in browser and commits the mailbox with both folders.
  std::string connect() { return commit_graph(settings_, {"INBOX", "CASES"}); }

  /// Synchronises the account run after run in a fresh application over the same home.
  void sync_on(const std::string& account, int runs) {
    test_support::EmailApp email;
    email::commands::install_mailbox_commands(email.handlers, test_support::test_imap_options(), settings_);
    for (int run = 0; run < runs; ++run) (void)email.call("email_sync", {account});
  }

  test_support::FakeMicrosoft fake_;
  email::graph::Settings settings_;
};

TEST_F(GraphKill, KilledRunsLoseNothingAndStoreEachMessageOnce) {
  fake_.add_folder("INBOX", "Caixa de Entrada", "", "inbox");
  fake_.add_folder("CASES", "Processos", "INBOX");
  fake_.set_delta_page_size(25);  // larger than some budgets: pages are returned to
  const std::string pdf(120000, 'Q');
  std::set<std::string> delivered;
  for (int i = 0; i < 150; ++i) {
    const std::string id = "g" + std::to_string(i) + "@escritorio.example.pt";
    char when[32];
    std::snprintf(when, sizeof when, "2024-05-%02dT09:%02d:00Z", 1 + i % 20, i % 3);  // many share a second
    fake_.add_message(i % 3 ? "INBOX" : "CASES", "AAMk" + std::to_string(i) + "=", when,
                      test_support::mail("Peça " + std::to_string(i), id, 1700000000 + i, pdf));
    delivered.insert(id);
  }
  const std::string account = connect();
  const std::string db = (home_ / ".local/share/tech.ostvik.quendra/email.sqlite").string();

  std::mt19937 random(20270103);
  int killed_mid_run = 0;
  for (int round = 0; round < 8; ++round) {
    killed_mid_run += test_support::killed_while_running([&] { sync_on(account, 40); }, random);
    // Mail that arrives between the kills is taken too.
    fake_.add_message("INBOX", "AAMkLate" + std::to_string(round) + "=", "2024-06-01T08:00:00Z",
                      test_support::mail("Tardia " + std::to_string(round), "late" + std::to_string(round) + "@x.pt"));
    delivered.insert("late" + std::to_string(round) + "@x.pt");
  }
  EXPECT_GT(killed_mid_run, 0);

  sync_on(account, 40);
  test_support::expect_listed_once_and_sound(db, account, delivered);
  EXPECT_EQ(test_support::sqlite_rows(db, "SELECT COUNT(*) FROM attachments WHERE account_id = '" + account + "'")[0][0], "150");
}

}  // namespace
