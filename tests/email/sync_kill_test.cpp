// Nothing is lost when the process dies: a process synchronising a mailbox into the cache file is
// killed (SIGKILL) at random moments again and again, while mail is deleted on the server between
// the kills; after each kill no folder cursor covers a message that is not stored, and
// synchronising to the end leaves every message the server holds listed once, and none it no
// longer holds, in a file that passes SQLite's integrity check.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/compiler_bugs.h"
#include "src/email/imap.h"
#include "src/email/imap_sync.h"
#include "src/email/secrets.h"
#include "tests/email/dovecot_fixture.h"
#include "tests/email/mailbox_test_support.h"
#include "tests/support/session_keyring.h"
#include "tests/support/sqlite_rows.h"

namespace {

using framework::Json;

const std::string kUser = "lia@escritorio.example.pt";
const std::string kPassword = "s3nha-lia";
const std::vector<std::string> kFolders = {"INBOX", "Processos"};

/// Synchronises the account until a run fetches nothing, in a fresh application over `home`.
void sync_to_the_end(const std::string& account) {
  test_support::EmailApp email;
  email::commands::install_mailbox_commands(email.handlers, test_support::test_imap_options());
  for (int run = 0; run < 40; ++run) (void)email.call("email_sync", {account});
}

class SyncKill : public test_support::MailboxAppTest {};

TEST_F(SyncKill, KilledRunsLoseNothingAndStoreEachMessageOnce) {
  test_support::Dovecot server({{kUser, kPassword, {"Processos"}}});
  std::set<std::string> delivered;
  const std::string pdf(120000, 'Q');  // base64 text: an attachment of about 90 KB
  for (int i = 0; i < 130; ++i) {
    // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
    QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
    const std::string id = "k" + std::to_string(i) + "@escritorio.example.pt";
    QUENDRA_GCC12_STRING_RESTRICT_BUG_END
    server.deliver(kUser, i % 3 ? "" : "Processos", test_support::mail("Peça " + std::to_string(i), id, 1700000000 + i, pdf));
    delivered.insert(id);
  }
  start("quendra-sync-kill");
  auto status = commit_imap(std::nullopt, kUser, server.host_text(), kUser, kPassword, kFolders);
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string account = (*status)["id"];
  const std::string db = (home_ / ".local/share/tech.ostvik.quendra/email.sqlite").string();

  // The UIDs the server holds per folder, to judge the cursors by.
  std::map<std::string, std::pair<std::int64_t, std::vector<std::int64_t>>> server_uids;
  const auto read_server_uids = [&] {
    auto session = email::imap::connect(server.host_text(), kUser, kPassword, test_support::test_imap_options());
    ASSERT_TRUE(session.ok()) << session.error();
    for (const std::string& folder : kFolders) {
      auto batch = email::imap::sync_folder(*session, folder, std::nullopt, std::nullopt, 0);
      ASSERT_TRUE(batch.ok()) << batch.error();
      auto tag = session->send("UID SEARCH ALL");
      std::vector<std::uint32_t> uids;
      ASSERT_TRUE(session->complete(*tag, [&](const email::imap::Response& r) { email::imap::parse_search(r, uids); }).ok());
      server_uids[folder] = {*batch->state.uid_validity, std::vector<std::int64_t>(uids.begin(), uids.end())};
    }
  };
  read_server_uids();

  std::mt19937 random(20261226);
  int killed_mid_run = 0;
  for (int round = 0; round < 8; ++round) {
    // Between the runs the user deletes mail on the server: none of it may stay listed.
    if (round % 2 == 1) {
      // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
      QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
      const std::string id = "k" + std::to_string(130 - round) + "@escritorio.example.pt";
      QUENDRA_GCC12_STRING_RESTRICT_BUG_END
      server.expunge(kUser, (130 - round) % 3 ? "" : "Processos", id);
      delivered.erase(id);
      read_server_uids();
    }
    killed_mid_run += test_support::killed_while_running([&] { sync_to_the_end(account); }, random);

    // No cursor covers a UID whose message is not stored.
    std::set<std::string> stored;
    for (const auto& row : test_support::sqlite_rows(db, "SELECT provider_message_id FROM messages WHERE account_id = '" + account + "'")) {
      stored.insert(row[0]);
    }
    for (const auto& row : test_support::sqlite_rows(db, "SELECT path, uid_validity, highest_uid, backfill_uid, delta_cursor FROM folders "
                                     "WHERE account_id = '" + account + "'")) {
      const std::string& folder = row[0];
      const auto& [validity, uids] = server_uids[folder];
      ASSERT_EQ(row[1], std::to_string(validity));
      if (row[3] == "NULL") continue;
      const std::int64_t highest = std::stoll(row[2]), backfill = std::stoll(row[3]);
      const auto gaps = email::imap::read_gaps(row[4] == "NULL" ? std::nullopt : std::optional<std::string>(row[4]));
      for (std::int64_t u : uids) {
        bool in_gap = false;
        for (const auto& [lo, hi] : gaps) in_gap = in_gap || (u > lo && u < hi);
        if (u < backfill || u > highest || in_gap) continue;
        EXPECT_TRUE(stored.count(email::imap::message_id(validity, u, folder)))
            << "round " << round << ": the cursor of " << folder << " covers UID " << u << ", not stored";
      }
    }
  }
  EXPECT_GT(killed_mid_run, 0);

  sync_to_the_end(account);
  test_support::expect_listed_once_and_sound(db, account, delivered);
  // Every stored message keeps its attachment, the expunged ones too (they stay readable by id).
  EXPECT_EQ(test_support::sqlite_rows(db, "SELECT COUNT(*) FROM attachments WHERE account_id = '" + account + "'"),
            test_support::sqlite_rows(db, "SELECT COUNT(*) FROM messages WHERE account_id = '" + account + "'"));
  EXPECT_GE(std::stoi(test_support::sqlite_rows(db, "SELECT COUNT(*) FROM messages WHERE account_id = '" + account + "'")[0][0]), 126);
}

}  // namespace
