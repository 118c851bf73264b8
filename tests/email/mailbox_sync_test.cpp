// Synchronising IMAP mailboxes: the batch pick and its cursor, whole runs against a real dovecot
// (commit, runs, events, status, folders in two places, back-dated mail, a burst of new mail, a
// renumbered folder), what only a scripted server can send, and the gate of concurrent runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "base/compiler_bugs.h"
#include "src/email/imap_sync.h"
#include "src/email/secrets.h"
#include "src/email/sync.h"
#include "src/email/sync_run.h"
#include "tests/email/dovecot_fixture.h"
#include "tests/email/mailbox_test_support.h"
#include "tests/email/scripted_imap.h"
#include "tests/email/scripted_session.h"
#include "tests/support/fixture_file.h"
#include "tests/support/session_keyring.h"

namespace {

namespace imap = email::imap;
using email::cache::FolderState;
using framework::Json;

// ---- the pick ----

TEST(ImapPick, NewestFirstThenOlderAndNoGapLeftByABurst) {
  auto range = [](std::int64_t lo, std::int64_t hi) {
    std::vector<std::int64_t> v;
    for (std::int64_t u = lo; u <= hi; ++u) v.push_back(u);
    return v;
  };
  // A fresh folder of 100: the 40 newest, then the 40 below them, then the rest, then nothing.
  FolderState cursor{7, 0, std::nullopt, std::nullopt};
  std::set<std::int64_t> seen;
  std::vector<std::size_t> batches;
  for (int run = 0; run < 4; ++run) {
    auto [taken, next] = imap::pick(range(1, 100), cursor, 40);
    EXPECT_TRUE(std::is_sorted(taken.rbegin(), taken.rend()));
    for (auto u : taken) EXPECT_TRUE(seen.insert(u).second) << u << " taken twice";
    batches.push_back(taken.size());
    cursor = next;
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{40, 40, 20, 0}));
  EXPECT_EQ(cursor, (FolderState{7, 100, 0, std::nullopt}));

  // A burst of 100 above a finished cursor, with more mail arriving between the runs: the newest
  // first on every run, and every UID taken exactly once.
  std::vector<std::int64_t> uids = range(1, 200);
  std::vector<std::int64_t> first;
  for (int run = 0; run < 8 && seen.size() < 230; ++run) {
    if (run == 1) {
      auto more = range(201, 230);
      uids.insert(uids.end(), more.begin(), more.end());
    }
    auto [taken, next] = imap::pick(uids, cursor, 40);
    if (run == 0) first = taken;
    for (auto u : taken) EXPECT_TRUE(seen.insert(u).second) << u << " taken twice";
    cursor = next;
  }
  EXPECT_EQ(first.front(), 200);
  EXPECT_EQ(first.back(), 161);
  EXPECT_EQ(seen.size(), 230u);
  EXPECT_EQ(imap::pick(uids, cursor, 40).first, std::vector<std::int64_t>{});
  EXPECT_EQ(cursor.highest_uid, 230);
  EXPECT_EQ(cursor.delta_cursor, std::nullopt);  // no gap left

  // New mail only: what lies above the newest, the gaps and the older mail left as they were.
  {
    const FolderState mid{7, 100, 41, std::string("uid-gaps:50-60")};
    auto [news, after_news] = imap::pick(range(1, 120), mid, 40, imap::Take::NewOnly);
    std::vector<std::int64_t> newest_first = range(101, 120);
    std::reverse(newest_first.begin(), newest_first.end());
    EXPECT_EQ(news, newest_first);
    EXPECT_EQ(after_news, (FolderState{7, 120, 41, std::string("uid-gaps:50-60")}));
    auto [some, after_some] = imap::pick(range(1, 120), mid, 5, imap::Take::NewOnly);
    EXPECT_EQ(some, (std::vector<std::int64_t>{120, 119, 118, 117, 116}));
    EXPECT_EQ(after_some, (FolderState{7, 120, 41, std::string("uid-gaps:50-60,100-116")}));
    auto [none, unchanged] = imap::pick(range(1, 100), mid, 40, imap::Take::NewOnly);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(unchanged, mid);
    // A folder that holds nothing older than what it took says so at once.
    auto [all, covered] = imap::pick({8, 9}, FolderState{7, 0, std::nullopt, std::nullopt}, 40, imap::Take::NewOnly);
    EXPECT_EQ(all, (std::vector<std::int64_t>{9, 8}));
    EXPECT_EQ(covered, (FolderState{7, 9, 0, std::nullopt}));
  }

  // UIDs equal to the cursor's marks are never taken again; a foreign cursor text means no gaps.
  auto [again, kept] = imap::pick({5, 9, 10}, FolderState{1, 10, 5, std::string("resume:1:x")}, 40);
  EXPECT_EQ(again, std::vector<std::int64_t>{});
  EXPECT_EQ(kept.backfill_uid, 0);
  EXPECT_EQ(imap::read_gaps(std::string("uid-gaps:3-9,20-30")),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 9}, {20, 30}}));
  // A stored cursor is read like any outside input: numbers at the ends of the 64-bit range, or
  // beyond it, give no gaps instead of wrapping around.
  for (const char* bad : {"uid-gaps:9-3", "uid-gaps:3-9,5-30", "uid-gaps:x-9", "uid-gaps:3-4", "uid-gaps:3",
                          "uid-gaps:9223372036854775807-1", "uid-gaps:9223372036854775806-9223372036854775807",
                          "uid-gaps:1-99999999999999999999", "uid-gaps:-5-9"}) {
    EXPECT_TRUE(imap::read_gaps(std::string(bad)).empty()) << bad;
  }
  EXPECT_EQ(imap::read_gaps(std::string("uid-gaps:0-9223372036854775807")),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 9223372036854775807}}));
  auto [past_the_end, after] = imap::pick({1, 2, 3}, FolderState{1, 3, 1, std::string("uid-gaps:9223372036854775807-1")}, 40);
  EXPECT_EQ(past_the_end, std::vector<std::int64_t>{});
  EXPECT_EQ(after.delta_cursor, std::nullopt);
}

// ---- runs against dovecot ----

const std::string kAna = "ana@escritorio.example.pt";
const std::string kAnaPassword = "s3nha-ana\"\\";
const std::string kRui = "rui@escritorio.example.pt";
const std::string kRuiPassword = "s3nha-rui";
const std::string kLia = "lia@escritorio.example.pt";
const std::string kLiaPassword = "s3nha-lia";
const std::string kMia = "mia@escritorio.example.pt";
const std::string kMiaPassword = "s3nha-mia";

class MailboxSync : public test_support::MailboxAppTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new test_support::Dovecot({{kAna, kAnaPassword, {"Arquivo", "Arquivo.2024", "Junk", "&AMk-quipe"}},
                                         {kRui, kRuiPassword, {"Antigas"}},
                                         {kLia, kLiaPassword, {"Processos"}},
                                         {kMia, kMiaPassword, {"Processos"}}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { start("quendra-mailbox-sync"); }

  /// Runs until a run fetches nothing new; the number of runs.
  int sync_until_done(const std::string& account) {
    for (int run = 1; run <= 20; ++run) {
      const std::size_t before = listed(account).size();
      auto done = sync(account);
      EXPECT_TRUE(done.ok()) << done.error();
      if (!done.ok() || listed(account).size() == before) return run;
    }
    ADD_FAILURE() << "never finished";
    return 20;
  }

  static test_support::Dovecot* server_;
};

test_support::Dovecot* MailboxSync::server_ = nullptr;

TEST_F(MailboxSync, CommitRunsAndEveryMessageOnceThroughBurstsAndRenumbering) {
  using test_support::mail;
  // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
  QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
  for (int i = 1; i <= 45; ++i) server_->deliver(kAna, "", mail("Processo " + std::to_string(i), "m" + std::to_string(i) + "@x"));
  QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  const std::string twice = mail("Sentença", "twice@x", 1700000000, "JVBERi0xLjQKJSVFT0YK");
  server_->deliver(kAna, "", twice);
  server_->deliver(kAna, "Arquivo.2024", twice);  // the same message saved in two folders
  server_->deliver(kAna, "Junk", mail("Promo", "junk@x"));

  auto status = commit_imap(std::nullopt, " " + kAna + " ", server_->host_text(), kAna, kAnaPassword,
                            {" INBOX ", "Arquivo.2024", "", "INBOX"});
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(status->dump(), R"({"id":")" + id + R"(","provider":"imap","address":")" + kAna +
                                R"(","intervalSecs":300,"lastSyncAt":null,"status":"ok","running":false})");

  // The first run spends its budget of 40 on the INBOX, newest first.
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(listed(id).size(), 40u);
  EXPECT_EQ(sync_events(id), (std::vector<std::string>{"started", "finished"}));
  const Json after_first = status_of(id);
  EXPECT_EQ(after_first["status"], "ok");
  EXPECT_TRUE(after_first["lastSyncAt"].is_number());

  // Then the rest, and the copy in the other folder is a message of its own.
  EXPECT_GE(sync_until_done(id), 2);
  std::vector<std::string> ids = listed(id);
  EXPECT_EQ(ids.size(), 47u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  auto in_archive = call("email_list_messages", {id, std::string("Arquivo.2024")});
  ASSERT_TRUE(in_archive.ok());
  ASSERT_EQ(in_archive->size(), 1u);
  EXPECT_EQ((*in_archive)[0]["subject"], "Sentença");
  const std::string archived_id = (*in_archive)[0]["providerMessageId"];
  auto attachments = call("email_list_attachments", {id, archived_id});
  ASSERT_TRUE(attachments.ok());
  EXPECT_EQ(attachments->size(), 1u);

  // Nothing was marked seen on the server.
  for (const std::string& file : server_->message_files(kAna, "")) {
    const auto flags = file.find(":2,");
    EXPECT_TRUE(flags == std::string::npos || file.find('S', flags) == std::string::npos) << file;
  }

  // A burst larger than one batch: every new message arrives, none twice.
  for (int i = 100; i < 190; ++i) server_->deliver(kAna, "", mail("Novo " + std::to_string(i), "n" + std::to_string(i) + "@x"));
  sync_until_done(id);
  ids = listed(id);
  EXPECT_EQ(ids.size(), 47u + 90u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  // The INBOX is renumbered under a new UIDVALIDITY: its messages come again under new ids and
  // are never listed twice, while the other folder keeps its ids.
  server_->renumber(kAna, "", 4242);
  ASSERT_TRUE(sync(id).ok());
  ids = listed(id);
  EXPECT_EQ(ids.size(), 1u + 40u) << "the old rows wait, unlisted, until they come again";
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  sync_until_done(id);
  ids = listed(id);
  EXPECT_EQ(ids.size(), 47u + 90u);
  std::size_t renumbered = 0;
  for (const std::string& m : ids) renumbered += m.rfind("4242:", 0) == 0;
  EXPECT_EQ(renumbered, 46u + 90u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), archived_id), ids.end());

  // A second commit changes the folders; the next run fetches the newly chosen ones only, the
  // accented folder under the name the server gave it.
  server_->deliver(kAna, "&AMk-quipe", mail("Reunião de equipa", "equipa@x"));
  auto changed = commit_imap(id, kAna, server_->host_text(), kAna, "", {"INBOX", "Arquivo.2024", "Junk", "&AMk-quipe"});
  ASSERT_TRUE(changed.ok()) << changed.error();
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(listed(id).size(), 47u + 90u + 2u);
  auto team = call("email_list_messages", {id, std::string("&AMk-quipe")});
  ASSERT_TRUE(team.ok());
  ASSERT_EQ(team->size(), 1u);
  EXPECT_EQ((*team)[0]["subject"], "Reunião de equipa");
}

TEST_F(MailboxSync, StartDateFetchesOnlyMailReceivedSinceIt) {
  using test_support::mail;
  server_->deliver(kRui, "Antigas", mail("Velha", "old@x", 1704067200), 1704067200);    // 2024-01-01
  server_->deliver(kRui, "Antigas", mail("Recente", "new@x", 1706745600), 1706745600);  // 2024-02-01
  auto status = commit_imap(std::nullopt, kRui, server_->host_text(), kRui, kRuiPassword, {"Antigas"}, "2024-01-15");
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  ASSERT_TRUE(sync(id).ok());
  auto rows = call("email_list_messages", {id, std::string("Antigas")});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["subject"], "Recente");

  // An earlier start date reaches back: the cursors start over and the older mail comes too.
  ASSERT_TRUE(commit_imap(id, kRui, server_->host_text(), kRui, "", {"Antigas"}, "2023-12-01").ok());
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(listed(id).size(), 2u);
}

TEST_F(MailboxSync, FailuresGiveTheirTextsStatusAndEvents) {
  // A refused login marks the mailbox; the password appears nowhere.
  auto status = commit_imap(std::nullopt, kRui, server_->host_text(), kRui, "wrong-password-xyz", {"INBOX"});
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  const std::string refused = "IMAP login failed: no response: code: AUTHENTICATIONFAILED, info: Authentication failed.";
  EXPECT_EQ(sync(id).error(), refused);
  EXPECT_EQ(sync_events(id), (std::vector<std::string>{"started", "error: " + refused}));
  EXPECT_EQ(status_of(id)["status"], "needs_reauth");
  EXPECT_TRUE(status_of(id)["lastSyncAt"].is_null());
  EXPECT_EQ(call("email_test_mailbox", {id}).error(), refused);

  // The right password heals it, through a test and through a run.
  ASSERT_TRUE(commit_imap(id, kRui, server_->host_text(), kRui, kRuiPassword, {"INBOX"}).ok());
  EXPECT_EQ(status_of(id)["status"], "needs_reauth") << "a commit leaves the status alone";
  EXPECT_TRUE(call("email_test_mailbox", {id}).ok());
  EXPECT_EQ(status_of(id)["status"], "ok");
  EXPECT_TRUE(status_of(id)["lastSyncAt"].is_null()) << "a test stamps no synchronisation";

  // Failures before the provider: no status change, "started" alone.
  EXPECT_EQ(sync("no-such-account").error(), "mailbox not found");
  EXPECT_EQ(sync_events("no-such-account"), std::vector<std::string>{"started"});
  ASSERT_TRUE(email::secrets::remove(id).ok());
  EXPECT_EQ(sync(id).error(), "mailbox secret is missing");
  EXPECT_EQ(call("email_test_mailbox", {id}).error(), "mailbox secret is missing");
  EXPECT_EQ(call("email_list_mailbox_folders", {id}).error(), "mailbox secret is missing");
  EXPECT_EQ(status_of(id)["status"], "ok");

  // A Microsoft secret on an IMAP row runs the Microsoft side: its expired token is renewed first
  // (here against no configured sign-in address).
  ASSERT_TRUE(email::secrets::save(id, email::secrets::GraphSecret{"r", "a", 1}).ok());
  const std::string renewal = "builder error for url (/common/oauth2/v2.0/token)";
  EXPECT_EQ(sync(id).error().rfind(renewal, 0), 0u);
  EXPECT_EQ(status_of(id)["status"], "needs_reauth");
  EXPECT_EQ(call("email_list_mailbox_folders", {id}).error().rfind(renewal, 0), 0u);
  EXPECT_EQ(call("email_test_mailbox", {id}).error().rfind(renewal, 0), 0u);

  for (const auto& [name, payload] : events_) EXPECT_EQ(payload.dump().find("wrong-password-xyz"), std::string::npos);
}

TEST_F(MailboxSync, FolderListingMarksTheSavedChoice) {
  auto status = commit_imap(std::nullopt, kAna, server_->host_text(), kAna, kAnaPassword, {"Junk", "inbox"}, "2024-03-01");
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  auto listing = call("email_list_mailbox_folders", {id});
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ((*listing)["address"], kAna);
  EXPECT_EQ((*listing)["syncSince"], "2024-03-01");
  std::map<std::string, bool> checked;
  for (const auto& f : (*listing)["folders"]) checked[f["id"]] = f["checked"];
  // Junk is checked because it was chosen; INBOX is not, since "inbox" differs in case.
  EXPECT_EQ(checked, (std::map<std::string, bool>{{"INBOX", false},
                                                  {"Arquivo", false},
                                                  {"Arquivo.2024", false},
                                                  {"Junk", true},
                                                  {"&AMk-quipe", false}}));
  EXPECT_EQ((*listing)["folders"][0].dump().substr(0, 7), R"({"id":")");
}

TEST_F(MailboxSync, AMessageDovecotCannotReadIsPassedOverAndTheFoldersAfterItStillCome) {
  using test_support::mail;
  for (int i = 1; i <= 3; ++i) server_->deliver(kLia, "", mail("Caixa " + std::to_string(i), "c" + std::to_string(i) + "@x"));
  server_->deliver(kLia, "Processos", mail("Processo", "p@x"));
  server_->make_unreadable(kLia, "", "c2@x");
  auto status = commit_imap(std::nullopt, kLia, server_->host_text(), kLia, kLiaPassword, {"INBOX", "Processos"});
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ::testing::internal::CaptureStderr();
    auto done = sync(id);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(status_of(id)["status"], "ok");
    std::vector<std::string> subjects;
    auto rows = call("email_list_messages", {id, std::monostate{}});
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows) subjects.push_back(r["subject"]);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"Caixa 1", "Caixa 3", "Processo"}));
    // The first run passes the message over once; the next one is not held up by it again.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), run == 0 ? 1 : 0) << warnings;
    if (run == 0) {
      EXPECT_NE(warnings.find(":2:INBOX of folder INBOX in account " + id), std::string::npos) << warnings;
    }
  }
}

TEST_F(MailboxSync, MessagesExpungedOrMovedOnTheServerAreListedAsTheServerHasThem) {
  using test_support::mail;
  server_->deliver(kMia, "", mail("Fica", "stays@x"));
  server_->deliver(kMia, "", mail("Apagada", "expunged@x"));
  server_->deliver(kMia, "", mail("Arquivada", "moved@x"));
  server_->deliver(kMia, "Processos", mail("Peça", "piece@x"));
  auto status = commit_imap(std::nullopt, kMia, server_->host_text(), kMia, kMiaPassword, {"INBOX", "Processos"});
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  const auto where = [&] {
    std::map<std::string, std::string> folder_of;
    auto rows = call("email_list_messages", {id, std::monostate{}});
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : *rows) {
        EXPECT_TRUE(folder_of.emplace(r["subject"], r["folder"]).second) << r["subject"] << " listed twice";
      }
    }
    return folder_of;
  };
  ASSERT_TRUE(sync(id).ok());
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(where(), (std::map<std::string, std::string>{
                         {"Fica", "INBOX"}, {"Apagada", "INBOX"}, {"Arquivada", "INBOX"}, {"Peça", "Processos"}}));
  auto expunged = call("email_list_messages", {id, std::string("INBOX")});
  ASSERT_TRUE(expunged.ok());
  std::string expunged_id;
  for (const auto& r : *expunged) {
    if (r["subject"] == "Apagada") expunged_id = r["providerMessageId"];
  }

  server_->expunge(kMia, "", "expunged@x");
  server_->move(kMia, "", "Processos", "moved@x");
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(where(), (std::map<std::string, std::string>{
                         {"Fica", "INBOX"}, {"Arquivada", "Processos"}, {"Peça", "Processos"}}));
  // What the server no longer holds stays readable by its id.
  auto kept = call("email_get_message", {id, expunged_id});
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ((*kept)["subject"], "Apagada");
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(where().size(), 3u);
}

TEST_F(MailboxSync, AFolderListingCutShortIsAFailureNotAShortList) {
  bool cut = true;
  test_support::ScriptedImap server(
      [&](const std::string& line) -> std::string {
        const std::string tag = line.substr(0, line.find(' '));
        if (line.find(" LOGIN ") != std::string::npos) return tag + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n";
        if (line.find(" LIST ") != std::string::npos) {
          if (std::exchange(cut, false)) return "* LIST () \".\" INBOX\r\n* LIST () \".\" Arq\r\n\x04";
          return "* LIST () \".\" INBOX\r\n* LIST () \".\" Arq\r\n* LIST () \".\" Sent\r\n" + tag + " NO partial\r\n";
        }
        return "";
      },
      2);
  auto status = commit_imap(std::nullopt, kRui, server.host_text(), "u", "p", {"INBOX"});
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  EXPECT_EQ(call("email_list_mailbox_folders", {id}).error(), "IMAP connection closed during LIST");
  // A tagged NO still ends the list as before, with the folders sent ahead of it.
  auto listing = call("email_list_mailbox_folders", {id});
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ((*listing)["folders"].size(), 3u);
}

TEST_F(MailboxSync, ASecondRunOfOneMailboxIsRefusedWhileOthersGoOn) {
  test_support::SilentListener silent;
  start("quendra-mailbox-gate", test_support::test_imap_options(std::chrono::milliseconds(1500)));
  auto stalled = commit_imap(std::nullopt, kRui, silent.host_text(), kRui, "pw", {"INBOX"});
  auto healthy = commit_imap(std::nullopt, kRui, server_->host_text(), kRui, kRuiPassword, {"INBOX"});
  ASSERT_TRUE(stalled.ok() && healthy.ok());
  const std::string slow = (*stalled)["id"], fast = (*healthy)["id"];

  auto first = std::async(std::launch::async, [&] { return sync(slow); });
  ASSERT_TRUE(wait_event("email-sync", [&](const Json& p) { return p["accountId"] == slow; }).has_value());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(sync(slow).error(), "sync already running");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << "answered at once, not after the run";
  EXPECT_TRUE(sync(fast).ok()) << "another mailbox does not wait";
  EXPECT_EQ(first.get().error(), "Connection timed out (os error 110)");  // the stall bound ends it
  EXPECT_EQ(sync_events(slow), (std::vector<std::string>{"started", "error: Connection timed out (os error 110)"}));
  EXPECT_EQ(status_of(slow)["status"], "needs_reauth");
  EXPECT_EQ(sync(slow).error(), "Connection timed out (os error 110)") << "the gate was given back";
}

// ---- what only a scripted server sends ----

/// A scripted session: LOGIN, then the SELECT, SEARCH and FETCH answers given.
struct Scripted {
  std::string select = "* OK [UIDVALIDITY 9] ok\r\n";
  std::string search = "* SEARCH 3 1 2\r\n";
  std::string fetch;  // answered to the FETCH line; the completion follows unless it hangs up
  std::string fetch_status = "OK";
};

std::string fetched(int uid, const std::string& body) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS () BODY[] {" +
         std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

TEST(ImapSyncFolder, ServerAnswersThatFailOrSkip) {
  const std::string msg = test_support::mail("Um", "one@x");
  struct Case {
    const char* what;
    Scripted script;
    std::string expected;  // "uids: ..." of the messages, or the failure text
    std::optional<FolderState> state;
  };
  std::vector<Case> cases;
  {
    Scripted s;
    s.select = "* 3 EXISTS\r\n";  // no UIDVALIDITY: 0
    s.fetch = fetched(3, msg) + "* 2 FETCH (UID 2 FLAGS (\\Seen))\r\n" + "* 1 FETCH (BODY[] {3}\r\nabc)\r\n";
    cases.push_back({"no UIDVALIDITY; responses without BODY[] or UID are passed over", s, "uids: 0:3:INBOX",
                     FolderState{0, 3, 1, std::nullopt}});
  }
  {
    Scripted s;
    s.search = "A0003 NO [SERVERBUG] search broke\r\n";
    cases.push_back({"a refused search", s, "refused: no response: code: SERVERBUG, info: search broke", std::nullopt});
  }
  {
    Scripted s;
    s.fetch = fetched(3, msg);
    s.fetch_status = "BAD";
    cases.push_back({"a refused fetch", s, "refused: bad response: code: none, info: done", std::nullopt});
  }
  {
    Scripted s;
    s.fetch = "* 3 FETCH (UID 3 BODY[] {500}\r\nFrom: a@b\r\n" + std::string(1, test_support::ScriptedImap::kHangUp);
    cases.push_back({"a connection dropped inside a literal", s, "connection lost", std::nullopt});
  }
  {
    Scripted s;
    const std::string other = test_support::mail("Outro", "other@x");
    s.fetch = fetched(3, msg) + fetched(3, other) + fetched(7, other) + fetched(3, msg) + fetched(2, other);
    cases.push_back({"a UID answered twice is taken once; a UID not asked for is passed over", s,
                     "uids: 9:3:INBOX 9:2:INBOX", FolderState{9, 3, 1, std::nullopt}});
  }
  {
    Scripted s;
    s.fetch = fetched(3, std::string(5000, 'x')) + fetched(2, msg);
    cases.push_back({"a message beyond the size bound is passed over", s, "uids: 9:2:INBOX passed over: 9:3:INBOX",
                     FolderState{9, 3, 1, std::nullopt}});
  }
  {
    Scripted s;
    const std::string body = "* 3 FETCH (UID 3 BODY[] {" + std::to_string(msg.size()) + "}\r\n" + msg + "\r\n";
    s.fetch = body + fetched(2, msg) + fetched(1, msg);
    cases.push_back({"a FETCH without its closing parenthesis is passed over, not skipped", s,
                     "uids: 9:2:INBOX 9:1:INBOX passed over: 9:3:INBOX", FolderState{9, 3, 1, std::nullopt}});
  }
  {
    Scripted s;
    s.fetch = fetched(3, msg) + "* 2 FETCH (UID two BODY[] {3}\r\nabc)\r\n";
    cases.push_back({"a FETCH whose UID cannot be read fails the folder", s,
                     "parse: a FETCH response without a readable UID", std::nullopt});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScriptedImap server([&](const std::string& line) -> std::string {
      const std::string tag = line.substr(0, line.find(' '));
      if (line.find(" LOGIN ") != std::string::npos) return tag + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n";
      if (line.find(" SELECT ") != std::string::npos) return c.script.select + tag + " OK [READ-WRITE] done\r\n";
      if (line.find(" UID SEARCH ") != std::string::npos) {
        if (c.script.search.rfind("A0003", 0) == 0) return c.script.search;
        return c.script.search + tag + " OK done\r\n";
      }
      if (line.find(" UID FETCH ") != std::string::npos) {
        EXPECT_EQ(line, tag + " UID FETCH 3,2,1 BODY.PEEK[]");
        if (c.script.fetch.back() == test_support::ScriptedImap::kHangUp) return c.script.fetch;
        return c.script.fetch + tag + " " + c.script.fetch_status + " done\r\n";
      }
      return "";
    });
    email::imap::Options options = test_support::test_imap_options();
    options.max_response_bytes = 4096;
    auto session = imap::connect(server.host_text(), "u", "p", options);
    ASSERT_TRUE(session.ok()) << session.error();
    auto batch = imap::sync_folder(*session, "INBOX", std::nullopt, std::nullopt, 40);
    std::string got;
    if (batch.ok() && batch->refused) {
      got = "refused: " + *batch->refused;
      EXPECT_TRUE(batch->messages.empty());
    } else if (batch.ok()) {
      got = "uids:";
      for (const auto& m : batch->messages) got += " " + m.provider_message_id;
      if (!batch->passed_over.empty()) got += " passed over:";
      for (const auto& p : batch->passed_over) got += " " + p.message_id;
      EXPECT_EQ(batch->state, *c.state);
    } else {
      got = batch.error();
    }
    EXPECT_EQ(got, c.expected);
    session->close();
  }
}

TEST(ImapSession, ScriptedRunsKeepOneMessagePerUidAndOnlyWhatWasAsked) {
  // The sessions of tests/fixtures/fuzz/imap_session, which also seed the session fuzz harness.
  struct Case {
    const char* file;
    std::vector<std::string> stored;       // the message ids of the run, in fetch order
    std::vector<std::string> passed_over;  // the ids passed over
  };
  for (const Case& c : std::vector<Case>{
           {"plain.txt", {"9:3:INBOX", "9:1:INBOX"}, {}},  // UID 2 answered without a body
           {"repeated-uid.txt", {"9:3:INBOX"}, {}},       // a budget of 1: UID 3 three times, UID 7 never asked
           {"gap-cursor-overflow.txt", {"9:5:INBOX", "9:4:INBOX"}, {}},  // a stored gap at the end of the range
           {"list-literal-and-flags.txt", {"3857529045:2:INBOX"}, {}},
           {"batch-refused.txt", {"9:3:INBOX", "9:2:INBOX", "9:1:INBOX"}, {}},  // the rest asked one by one
           {"batch-lost.txt", {"9:3:INBOX"}, {"9:2:INBOX", "9:1:INBOX"}},      // alone, each is empty
           {"short-literal.txt", {"9:1:INBOX", "9:2:INBOX"}, {"9:3:INBOX"}},  // UID 2 swallowed, asked again
           {"unclosed-fetch.txt", {"9:2:INBOX", "9:1:INBOX"}, {"9:3:INBOX"}},
       }) {
    SCOPED_TRACE(c.file);
    const auto script = test_support::read_fixture(std::string("fuzz/imap_session/") + c.file);
    ASSERT_TRUE(script.has_value());
    const auto run = test_support::run_script(*script, test_support::test_imap_options(std::chrono::seconds(2)));
    ASSERT_TRUE(run.batch.ok()) << run.batch.error();
    std::vector<std::string> stored;
    for (const auto& m : run.batch->messages) stored.push_back(m.provider_message_id);
    EXPECT_EQ(stored, c.stored);
    std::vector<std::string> passed_over;
    for (const auto& p : run.batch->passed_over) passed_over.push_back(p.message_id);
    EXPECT_EQ(passed_over, c.passed_over);
    EXPECT_EQ(test_support::broken_property(run), std::nullopt);
  }
}

TEST(ImapSyncFolder, HeldUidsAreLookedForWithoutADateAndAnEmptyAnswerTellsNothing) {
  struct Case {
    const char* what;
    std::string exists, answer;  // the SELECT's EXISTS line, the answer to "UID SEARCH UID 2:7"
    std::optional<std::vector<std::int64_t>> present;
  };
  for (const Case& c : std::vector<Case>{
           {"some are gone", "* 4 EXISTS\r\n", "* SEARCH 7 2\r\nTAG OK\r\n", std::vector<std::int64_t>{7, 2}},
           {"an empty folder", "* 0 EXISTS\r\n", "* SEARCH\r\nTAG OK\r\n", std::vector<std::int64_t>{}},
           {"an empty answer while the folder has messages", "* 4 EXISTS\r\n", "* SEARCH\r\nTAG OK\r\n", std::nullopt},
           {"a refused search", "* 4 EXISTS\r\n", "* SEARCH 7\r\nTAG NO [LIMIT] too many\r\n", std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    test_support::ScriptedImap server([&](const std::string& line) -> std::string {
      const std::string tag = line.substr(0, line.find(' '));
      if (line.find(" LOGIN ") != std::string::npos) return tag + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n";
      if (line.find(" SELECT ") != std::string::npos) return c.exists + "* OK [UIDVALIDITY 9] v\r\n" + tag + " OK done\r\n";
      if (line == tag + " UID SEARCH ALL") return "* SEARCH 2 7 9\r\n" + tag + " OK done\r\n";
      if (line == tag + " UID SEARCH UID 2:7") {
        std::string answer = c.answer;
        answer.replace(answer.find("TAG"), 3, tag);
        return answer;
      }
      if (line.find(" UID FETCH 9 ") != std::string::npos) return fetched(9, test_support::mail("Nove", "9@x")) + tag + " OK\r\n";
      return tag + " BAD unexpected\r\n";
    });
    auto session = imap::connect(server.host_text(), "u", "p", test_support::test_imap_options());
    ASSERT_TRUE(session.ok()) << session.error();
    auto batch = imap::sync_folder(*session, "INBOX", FolderState{9, 7, 2, std::nullopt}, std::nullopt, 40,
                                   {}, imap::Take::Everything, imap::HeldUids{9, 2, 7});
    ASSERT_TRUE(batch.ok()) << batch.error();
    EXPECT_EQ(batch->messages.size(), 1u);
    ASSERT_EQ(batch->present.has_value(), c.present.has_value());
    if (c.present) {
      EXPECT_EQ(batch->present->uids, *c.present);
      EXPECT_EQ(batch->present->folder, "INBOX");
    }
    session->close();
  }
}

TEST(ImapSyncFolder, RefusedFolderNamesAndDates) {
  test_support::ScriptedImap server([](const std::string& line) -> std::string {
    const std::string tag = line.substr(0, line.find(' '));
    if (line.find(" LOGIN ") != std::string::npos) return tag + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n";
    if (line.find(" SELECT ") != std::string::npos) {
      EXPECT_EQ(line, tag + " SELECT \"Caixa \\\"A\\\"\"");
      return "* OK [UIDVALIDITY 5] v\r\n" + tag + " OK done\r\n";
    }
    return "";
  });
  auto session = imap::connect(server.host_text(), "u", "p", test_support::test_imap_options());
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(imap::sync_folder(*session, "A\r\nB", std::nullopt, std::nullopt, 40).error(),
            "validate: invalid character in input: '\n'");
  EXPECT_EQ(imap::sync_folder(*session, "Caixa \"A\"", std::nullopt, std::string("2024-02-30"), 40).error(),
            "sync date must be YYYY-MM-DD");
  session->close();
}

}  // namespace

namespace {

/// A scripted server with the folders A, B and C of 50 messages each; in folder `failing`, the
/// command `refused` ("SELECT", "UID SEARCH" or "UID FETCH") gets `answer` after the tag. LOGOUT
/// gets no answer.
test_support::ScriptedImap::Script three_folders(const std::string& failing, const std::string& refused = "SELECT",
                                                 const std::string& answer = "NO [NONEXISTENT] gone") {
  auto selected = std::make_shared<std::string>();
  return [failing, refused, answer, selected](const std::string& line) -> std::string {
    const std::string tag = line.substr(0, line.find(' '));
    if (line.find(" LOGIN ") != std::string::npos) return tag + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n";
    if (line.find(" LIST ") != std::string::npos) {
      return "* LIST () \"/\" A\r\n* LIST () \"/\" B\r\n* LIST () \"/\" C\r\n" + tag + " OK listed\r\n";
    }
    if (line.find(" STATUS ") != std::string::npos) {
      const std::string name = line.substr(line.find('"'), line.find(" (") - line.find('"'));
      return "* STATUS " + name + " (UIDNEXT 51 UIDVALIDITY 3)\r\n" + tag + " OK status\r\n";
    }
    if (line.find(" SELECT ") != std::string::npos) *selected = line.substr(line.find('"'));
    if (*selected == "\"" + failing + "\"" && line.find(" " + refused + " ") != std::string::npos) {
      return (refused == "UID FETCH" ? fetched(50, test_support::mail("M50", "50@x")) : std::string()) + tag + " " + answer +
             "\r\n";
    }
    if (line.find(" SELECT ") != std::string::npos) return "* OK [UIDVALIDITY 3] v\r\n" + tag + " OK selected\r\n";
    if (line.find(" UID SEARCH ") != std::string::npos) {
      std::string all = "* SEARCH";
      for (int u = 1; u <= 50; ++u) all += " " + std::to_string(u);
      return all + "\r\n" + tag + " OK searched\r\n";
    }
    if (line.find(" UID FETCH ") != std::string::npos) {
      std::string out;
      std::size_t at = line.find("FETCH ") + 6;
      const std::string set = line.substr(at, line.find(' ', at) - at);
      for (std::size_t pos = 0; pos <= set.size();) {
        const std::size_t comma = std::min(set.find(',', pos), set.size());
        const int uid = std::stoi(set.substr(pos, comma - pos));
        out += fetched(uid, test_support::mail("M" + std::to_string(uid), std::to_string(uid) + "@x"));
        pos = comma + 1;
      }
      return out + tag + " OK fetched\r\n";
    }
    return "";
  };
}

}  // namespace

TEST(ImapSyncFolders, BudgetFolderOrderFailuresAndLogout) {
  using test_support::ScriptedImap;
  // The budget is spent in the first listed folder: no later folder is selected; a LOGOUT that
  // gets no answer does not fail the run.
  {
    ScriptedImap server(three_folders(""));
    auto batch = email::imap::sync_folders(server.host_text(), "u", "p", {"C", "A", "Z"}, {}, std::nullopt, 40,
                                           test_support::test_imap_options());
    ASSERT_TRUE(batch.ok()) << batch.error();
    EXPECT_EQ(batch->messages.size(), 40u);
    ASSERT_EQ(batch->states.size(), 1u);
    EXPECT_EQ(batch->states[0].first, "A");
    const auto lines = server.lines();
    std::vector<std::string> selects;
    for (const auto& l : lines)
      if (l.find(" SELECT ") != std::string::npos) selects.push_back(l.substr(6));
    EXPECT_EQ(selects, std::vector<std::string>{"SELECT \"A\""});
    EXPECT_EQ(lines.back().substr(6), "LOGOUT");
  }
}

TEST(ImapSyncFolders, AFolderTheServerRefusesIsPassedOverAndTheOthersKeepTheirBatch) {
  using test_support::ScriptedImap;
  // A NO or BAD to one folder's SELECT, UID SEARCH or batch UID FETCH fails that folder alone: it
  // keeps its cursor (no new state), nothing of it is kept, and the folders around it go on, on
  // the same connection.
  struct Case {
    std::string refused, answer;
  };
  for (const Case& c : std::vector<Case>{{"SELECT", "NO Permission denied"},
                                         {"SELECT", "BAD [CLIENTBUG] no"},
                                         {"UID SEARCH", "NO [SERVERBUG] search broke"},
                                         {"UID SEARCH", "BAD Error in IMAP command"},
                                         {"UID FETCH", "BAD [CLIENTBUG] Invalid messageset"}}) {
    SCOPED_TRACE(c.refused + " " + c.answer);
    ScriptedImap server(three_folders("B", c.refused, c.answer));
    auto batch = email::imap::sync_folders(server.host_text(), "u", "p", {"A", "B", "C"}, {}, std::nullopt, 60,
                                           test_support::test_imap_options());
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ(batch->states.size(), 2u);
    EXPECT_EQ(batch->states[0].first, "A");
    EXPECT_EQ(batch->states[1].first, "C");
    std::set<std::string> folders;
    for (const auto& m : batch->messages) folders.insert(m.folder);
    EXPECT_EQ(batch->messages.size(), 60u);
    EXPECT_EQ(folders, (std::set<std::string>{"A", "C"}));
    const std::string head = c.answer.rfind("NO", 0) == 0 ? "no response: " : "bad response: ";
    const std::string rest = c.answer.substr(c.answer.find(' ') + 1);
    const std::string code = rest.front() == '[' ? rest.substr(1, rest.find(']') - 1) : "none";
    const std::string info = rest.front() == '[' ? rest.substr(rest.find(']') + 2) : rest;
    EXPECT_EQ(batch->refused, (std::vector<std::pair<std::string, std::string>>{
                                  {"B", head + "code: " + code + ", info: " + info}}));
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(server.lines().back().substr(6), "LOGOUT");
  }
}

namespace {

/// One way a folder's batch FETCH goes wrong, and what a single-UID FETCH answers for each UID.
struct FailingBatch {
  const char* what;
  std::string batch;                    // the answer to "UID FETCH 3,2,1", completion included
  std::map<std::string, std::string> alone;  // the answer to "UID FETCH {uid}", completion included
  std::vector<std::string> stored;      // the message ids of the run, in fetch order
  std::vector<std::string> passed_over;  // "id: reason"
  int logins;
  std::vector<std::string> again;  // the INBOX commands after the batch
};

/// A server with the folders INBOX (UIDs 1 to 3, answered by `c`) and B (UID 5); it tracks the
/// folder selected on each connection.
test_support::ScriptedImap::Script failing_batch_server(const FailingBatch& c) {
  auto selected = std::make_shared<std::string>();
  return [&c, selected](const std::string& line) -> std::string {
    const std::string tag = line.substr(0, line.find(' '));
    const std::string command = line.substr(tag.size() + 1);
    if (command.rfind("LOGIN ", 0) == 0) {
      selected->clear();
      return tag + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n";
    }
    if (command.rfind("LIST ", 0) == 0) return "* LIST () \"/\" INBOX\r\n* LIST () \"/\" B\r\n" + tag + " OK listed\r\n";
    if (command.rfind("SELECT ", 0) == 0) {
      *selected = command.substr(8, command.size() - 9);
      return "* OK [UIDVALIDITY 9] v\r\n" + tag + " OK selected\r\n";
    }
    if (command.rfind("UID SEARCH ", 0) == 0) return (*selected == "B" ? "* SEARCH 5\r\n" : "* SEARCH 1 2 3\r\n") + tag + " OK\r\n";
    if (command.rfind("UID FETCH ", 0) == 0) {
      const std::string set = command.substr(10, command.find(' ', 10) - 10);
      std::string answer = *selected == "B" ? fetched(5, test_support::mail("Cinco", "5@x")) + "TAG OK fetched\r\n"
                           : set == "3,2,1"  ? c.batch
                           : c.alone.count(set) ? c.alone.at(set)
                                                : "TAG BAD unexpected\r\n";
      for (std::size_t at = answer.find("TAG"); at != std::string::npos; at = answer.find("TAG", at)) answer.replace(at, 3, tag);
      return answer;
    }
    if (command == "LOGOUT") return "* BYE\r\n" + tag + " OK out\r\n\x04";
    return "";
  };
}

std::vector<FailingBatch> failing_batches() {
  const std::string one = test_support::mail("Um", "1@x"), two = test_support::mail("Dois", "2@x"),
                    three = test_support::mail("Três", "3@x");
  const std::string hang_up(1, test_support::ScriptedImap::kHangUp);
  return {
      {"a batch FETCH refused with NO after one message; alone, UID 2 comes and UID 1 is refused",
       fetched(3, three) + "TAG NO cannot read\r\n",
       {{"2", fetched(2, two) + "TAG OK\r\n"}, {"1", "TAG NO [SERVERBUG] cannot read\r\n"}},
       {"9:3:INBOX", "9:2:INBOX", "9:5:B"},
       {"9:1:INBOX: its fetch was refused: no response: code: SERVERBUG, info: cannot read"},
       2,
       {"SELECT \"INBOX\"", "UID FETCH 2 BODY.PEEK[]", "UID FETCH 1 BODY.PEEK[]"}},
      {"a connection lost inside a literal; alone, UID 2 loses it again and UID 1 comes on a third one",
       fetched(3, three) + "* 2 FETCH (UID 2 BODY[] {900}\r\nFrom: a@b\r\n" + hang_up,
       {{"2", "* 2 FETCH (UID 2 BODY[] {90}\r\n" + hang_up}, {"1", fetched(1, one) + "TAG OK\r\n"}},
       {"9:3:INBOX", "9:1:INBOX", "9:5:B"},
       {"9:2:INBOX: the connection ended during its fetch: connection lost"},
       3,
       {"SELECT \"INBOX\"", "UID FETCH 2 BODY.PEEK[]", "SELECT \"INBOX\"", "UID FETCH 1 BODY.PEEK[]"}},
      {"empty content, content above the size bound and a message without a UID, in a batch that completes",
       "* 3 FETCH (UID 3 BODY[] {0}\r\n)\r\n" + fetched(2, std::string(5000, 'x')) + "* 9 FETCH (BODY[] {3}\r\nabc)\r\n" +
           fetched(1, one) + "TAG OK\r\n",
       {},
       {"9:1:INBOX", "9:5:B"},
       {"9:3:INBOX: empty content", "9:2:INBOX: content above the size bound"},
       1,
       {}},
      {"a literal longer than its message swallows the next response; that UID is asked again alone",
       "* 3 FETCH (UID 3 BODY[] {" + std::to_string(three.size() + 6) + "}\r\n" + three + ")\r\n* 2 FETCH (UID 2 BODY[] {" +
           std::to_string(two.size()) + "}\r\n" + two + ")\r\n" + fetched(1, one) + "TAG OK\r\n",
       {{"2", fetched(2, two) + "TAG OK\r\n"}},
       {"9:1:INBOX", "9:2:INBOX", "9:5:B"},
       {"9:3:INBOX: a FETCH response that cannot be read"},
       2,
       {"SELECT \"INBOX\"", "UID FETCH 2 BODY.PEEK[]"}},
      {"a literal shorter than announced, then silence: the stall bound ends the batch",
       fetched(3, three) + "* 2 FETCH (UID 2 BODY[] {900}\r\nFrom: a@b\r\n",
       {{"2", fetched(2, two) + "TAG OK\r\n"}, {"1", fetched(1, one) + "TAG OK\r\n"}},
       {"9:3:INBOX", "9:2:INBOX", "9:1:INBOX", "9:5:B"},
       {},
       2,
       {"SELECT \"INBOX\"", "UID FETCH 2 BODY.PEEK[]", "UID FETCH 1 BODY.PEEK[]"}},
  };
}

}  // namespace

TEST(ImapSyncFolders, ABatchThatFailsIsFetchedOneByOneAndOnlyWhatFailsAloneIsPassedOver) {
  for (const FailingBatch& c : failing_batches()) {
    SCOPED_TRACE(c.what);
    test_support::ScriptedImap server(failing_batch_server(c), 4);
    email::imap::Options options = test_support::test_imap_options(std::chrono::milliseconds(700));
    options.max_response_bytes = 4096;
    auto batch = email::imap::sync_folders(server.host_text(), "u", "p", {"INBOX", "B"}, {}, std::nullopt, 40, options);
    ASSERT_TRUE(batch.ok()) << batch.error();
    std::vector<std::string> stored, passed_over;
    for (const auto& m : batch->messages) stored.push_back(m.provider_message_id);
    for (const auto& p : batch->passed_over) passed_over.push_back(p.message_id + ": " + p.reason);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(passed_over, c.passed_over);
    // The cursor moves past every UID of the batch, whatever became of it (and nothing older waits).
    ASSERT_EQ(batch->states.size(), 2u);
    EXPECT_EQ(batch->states[0], (std::pair<std::string, FolderState>{"INBOX", {9, 3, 0, std::nullopt}}));
    EXPECT_EQ(batch->states[1], (std::pair<std::string, FolderState>{"B", {9, 5, 0, std::nullopt}}));
    const auto lines = server.lines();
    EXPECT_EQ(server.accepted(), c.logins);
    // Each UID left by the batch is asked on its own, newest first, after the folder is selected again.
    std::vector<std::string> fetches;
    for (const auto& l : lines) {
      if (l.find(" UID FETCH ") != std::string::npos || l.find(" SELECT ") != std::string::npos) fetches.push_back(l.substr(6));
    }
    std::vector<std::string> expected = {"SELECT \"INBOX\"", "UID FETCH 3,2,1 BODY.PEEK[]"};
    expected.insert(expected.end(), c.again.begin(), c.again.end());
    expected.insert(expected.end(), {"SELECT \"B\"", "UID FETCH 5 BODY.PEEK[]"});
    EXPECT_EQ(fetches, expected);
  }
}

TEST_F(MailboxSync, AMessageTheServerCannotReadIsPassedOverWithOneWarningAndTheRunSucceeds) {
  const FailingBatch c = failing_batches()[0];
  test_support::ScriptedImap server(failing_batch_server(c), 4);
  auto status = commit_imap(std::nullopt, kRui, server.host_text(), "u", "s3nha-scripted", {"INBOX", "B"});
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  ::testing::internal::CaptureStderr();
  auto done = sync(id);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(sync_events(id), (std::vector<std::string>{"started", "finished"}));
  EXPECT_EQ(status_of(id)["status"], "ok");
  EXPECT_EQ(listed(id), (std::vector<std::string>{"9:2:INBOX", "9:3:INBOX", "9:5:B"}));
  EXPECT_NE(warnings.find("passed over message 9:1:INBOX of folder INBOX in account " + id +
                          ": its fetch was refused: no response: code: SERVERBUG, info: cannot read"),
            std::string::npos)
      << warnings;
  EXPECT_EQ(warnings.find("s3nha-scripted"), std::string::npos);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
}

TEST_F(MailboxSync, AFolderTheServerRefusesToOpenStopsNoRunAndLosesNoMail) {
  // A shared folder listed as selectable whose SELECT is refused, between two folders with mail.
  test_support::ScriptedImap::Script base = three_folders("B", "SELECT", "NO Permission denied");
  test_support::ScriptedImap server(base, 4);
  auto status = commit_imap(std::nullopt, kRui, server.host_text(), "u", "p", {"A", "B", "C"});
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    ::testing::internal::CaptureStderr();
    auto done = sync(id);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(status_of(id)["status"], "ok");
    EXPECT_TRUE(status_of(id)["lastSyncAt"].is_number());
    EXPECT_EQ(listed(id).size(), std::min<std::size_t>(40u * run, 100u));
    // The first run spends its budget in A before B; each later run meets B and says so once.
    EXPECT_EQ(warnings, run == 1 ? std::string()
                                 : "warning: passed over folder B in account " + id +
                                       ": no response: code: none, info: Permission denied\n");
  }
  EXPECT_EQ(sync_events(id), (std::vector<std::string>{"started", "finished", "started", "finished", "started", "finished"}));
}

namespace {

/// A scripted mailbox whose folders hold messages under UIDs (made up from folder and UID unless
/// given) and answer STATUS, SELECT, UID SEARCH and UID FETCH as a server does; mail can arrive,
/// be expunged or move between runs. LOGOUT gets no answer.
class ScriptedMailbox {
 public:
  explicit ScriptedMailbox(std::vector<std::pair<std::string, int>> folders) {
    for (auto& [name, count] : folders) {
      order_.push_back(name);
      next_[name] = 1;
      for (int u = 1; u <= count; ++u) deliver(name);
    }
  }
  /// Adds a message (its subject `subject`, or "{folder} {uid}") under the folder's next UID.
  void deliver(const std::string& folder, std::string subject = {}) {
    std::lock_guard<std::mutex> g(lock_);
    const int uid = next_[folder]++;
    if (subject.empty()) subject = folder + " " + std::to_string(uid);
    mail_[folder][uid] = test_support::mail(subject, subject + "@x");
    subject_[folder][uid] = subject;
  }
  /// Removes a message; answers its subject.
  std::string expunge(const std::string& folder, int uid) {
    std::lock_guard<std::mutex> g(lock_);
    std::string subject = subject_[folder][uid];
    mail_[folder].erase(uid);
    subject_[folder].erase(uid);
    return subject;
  }
  /// Moves a message to another folder, where it gets that folder's next UID.
  void move(const std::string& from, int uid, const std::string& to) {
    std::lock_guard<std::mutex> g(lock_);
    const int moved = next_[to]++;
    mail_[to][moved] = std::move(mail_[from][uid]);
    subject_[to][moved] = std::move(subject_[from][uid]);
    mail_[from].erase(uid);
    subject_[from].erase(uid);
  }
  /// The subjects the server holds, with their folders.
  std::map<std::string, std::string> holds() {
    std::lock_guard<std::mutex> g(lock_);
    std::map<std::string, std::string> out;
    for (const auto& [folder, subjects] : subject_) {
      for (const auto& [uid, subject] : subjects) out[subject] = folder;
    }
    return out;
  }
  /// The UIDs of a folder now.
  std::vector<int> uids(const std::string& folder) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<int> out;
    for (const auto& [uid, raw] : mail_[folder]) out.push_back(uid);
    return out;
  }
  test_support::ScriptedImap::Script script() {
    return [this](const std::string& line) -> std::string {
      std::lock_guard<std::mutex> g(lock_);
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      const auto quoted = [&] {
        const std::size_t open = command.find('"');
        return command.substr(open + 1, command.find('"', open + 1) - open - 1);
      };
      if (command.rfind("LOGIN ", 0) == 0) return tag + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n";
      if (command.rfind("LIST ", 0) == 0) {
        std::string out;
        for (const auto& name : order_) out += "* LIST (\\HasNoChildren) \".\" " + name + "\r\n";
        return out + tag + " OK listed\r\n";
      }
      if (command.rfind("STATUS ", 0) == 0) {
        return "* STATUS " + quoted() + " (UIDNEXT " + std::to_string(next_[quoted()]) + " UIDVALIDITY 3)\r\n" + tag +
               " OK status\r\n";
      }
      if (command.rfind("SELECT ", 0) == 0) {
        selected_ = quoted();
        return "* " + std::to_string(mail_[selected_].size()) + " EXISTS\r\n* OK [UIDVALIDITY 3] v\r\n" + tag +
               " OK selected\r\n";
      }
      if (command.rfind("UID SEARCH ", 0) == 0) {
        int lo = 1, hi = 1 << 30;
        if (command.rfind("UID SEARCH UID ", 0) == 0) {
          const std::string range = command.substr(15);
          lo = std::stoi(range.substr(0, range.find(':')));
          hi = std::stoi(range.substr(range.find(':') + 1));
        }
        std::string out = "* SEARCH";
        for (const auto& [uid, raw] : mail_[selected_]) {
          if (uid >= lo && uid <= hi) out += " " + std::to_string(uid);
        }
        return out + "\r\n" + tag + " OK searched\r\n";
      }
      if (command.rfind("UID FETCH ", 0) == 0) {
        const std::string set = command.substr(10, command.find(' ', 10) - 10);
        std::string out;
        for (std::size_t pos = 0; pos <= set.size();) {
          const std::size_t comma = std::min(set.find(',', pos), set.size());
          const int uid = std::stoi(set.substr(pos, comma - pos));
          if (mail_[selected_].count(uid)) out += fetched(uid, mail_[selected_][uid]);
          pos = comma + 1;
        }
        return out + tag + " OK fetched\r\n";
      }
      return "";
    };
  }

 private:
  std::mutex lock_;
  std::vector<std::string> order_;
  std::map<std::string, int> next_;
  std::map<std::string, std::map<int, std::string>> mail_;
  std::map<std::string, std::map<int, std::string>> subject_;
  std::string selected_;
};

}  // namespace

TEST_F(MailboxSync, NewMailOfAnyFolderComesInTheFirstRunAfterItArrivesWhileABigFolderBeforeItBackfills) {
  // A big archive listed before the INBOX (as some servers list them): its backfill takes many
  // runs, and mail new in the INBOX does not wait for it.
  ScriptedMailbox mailbox({{"Arquivo", 300}, {"INBOX", 3}});
  test_support::ScriptedImap server(mailbox.script(), 8);
  auto status = commit_imap(std::nullopt, kRui, server.host_text(), "u", "p", {"INBOX", "Arquivo"});
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  const auto in_inbox = [&] {
    auto rows = call("email_list_messages", {id, std::string("INBOX")});
    return rows.ok() ? rows->size() : 0u;
  };
  ASSERT_TRUE(sync(id).ok());  // the newest 40 of the archive, before the INBOX was ever read
  EXPECT_EQ(in_inbox(), 0u);
  ASSERT_TRUE(sync(id).ok());  // the INBOX, never read, counts as new
  EXPECT_EQ(in_inbox(), 3u);
  EXPECT_EQ(listed(id).size(), 80u);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    mailbox.deliver("INBOX");
    ASSERT_TRUE(sync(id).ok());
    EXPECT_EQ(in_inbox(), 4u + run) << "the new message waited behind the archive";
    EXPECT_EQ(listed(id).size(), 120u + 40u * run);
  }
}

TEST_F(MailboxSync, ASelectedFolderTheServerNoLongerListsIsNamedOncePerRun) {
  // Renamed or deleted on the server: its mail stops coming, and the run says so.
  ScriptedMailbox mailbox({{"INBOX", 2}, {"Arquivo", 1}});
  test_support::ScriptedImap server(mailbox.script(), 4);
  auto status = commit_imap(std::nullopt, kRui, server.host_text(), "u", "p", {"INBOX", "Antigo", "Arquivo"});
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string id = (*status)["id"];
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ::testing::internal::CaptureStderr();
    auto done = sync(id);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(warnings, "warning: selected folder Antigo of account " + id + " is not listed by the server\n");
  }
  EXPECT_EQ(listed(id).size(), 3u);
  auto folders = call("email_list_mailbox_folders", {id});
  ASSERT_TRUE(folders.ok()) << folders.error();
  EXPECT_EQ((*folders)["folders"].dump(),
            R"([{"id":"INBOX","name":"INBOX","checked":true},{"id":"Arquivo","name":"Arquivo","checked":true}])");
}

TEST_F(MailboxSync, RandomHistoriesEndWithEveryMessageListedOnceInItsFolder) {
  // Appends, expunges and moves between two selected folders, one of them listed before the
  // INBOX with a backlog, and runs of random budgets between them; then runs until nothing
  // changes. What the cache lists must be what the server holds: each message once, in its folder.
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    ScriptedMailbox mailbox({{"Arquivo", 0}, {"INBOX", 0}});
    int made = 0;
    const auto add = [&](const std::string& folder) { mailbox.deliver(folder, "m" + std::to_string(++made)); };
    for (int i = 0; i < 120; ++i) add("Arquivo");
    for (int i = 0; i < 5; ++i) add("INBOX");
    test_support::ScriptedImap server(mailbox.script(), 4000);
    const std::string account = "property-" + std::to_string(seed);
    auto& state = app_.state<email::EmailState>();
    const auto run = [&](std::size_t budget) {
      auto stored = state.with_db(app_, [&](email::cache::Connection& db) { return email::sync::folder_states(db, account); });
      ASSERT_TRUE(stored.ok());
      auto held = state.with_db(app_, [&](email::cache::Connection& db) { return email::sync::held_uids(db, account, *stored); });
      ASSERT_TRUE(held.ok());
      auto batch = imap::sync_folders(server.host_text(), "u", "p", {"INBOX", "Arquivo"}, *stored, std::nullopt, budget,
                                      test_support::test_imap_options(), *held);
      ASSERT_TRUE(batch.ok()) << batch.error();
      EXPECT_LE(batch->messages.size(), budget);
      auto saved = state.with_db(app_, [&](email::cache::Connection& db) {
        return email::sync::store_imap(db, account, std::move(batch->messages), batch->states, batch->present);
      });
      ASSERT_TRUE(saved.ok()) << saved.error();
    };
    const auto listing = [&] {
      std::map<std::string, std::string> out;
      auto rows = state.with_db(app_, [&](email::cache::Connection& db) { return email::cache::list_messages(db, account, std::nullopt); });
      EXPECT_TRUE(rows.ok());
      if (rows.ok()) {
        for (const auto& r : *rows) EXPECT_TRUE(out.emplace(r.subject, r.folder).second) << r.subject << " listed twice";
      }
      return out;
    };
    const auto pick_uid = [&](const std::string& folder) {
      auto uids = mailbox.uids(folder);
      return uids.empty() ? 0 : uids[std::uniform_int_distribution<std::size_t>(0, uids.size() - 1)(random)];
    };
    for (int step = 0; step < 60; ++step) {
      const int what = std::uniform_int_distribution<int>(0, 9)(random);
      const std::string folder = what % 2 ? "INBOX" : "Arquivo";
      const std::string other = what % 2 ? "Arquivo" : "INBOX";
      if (what < 6) {
        add(folder);
      } else if (const int uid = pick_uid(folder); uid && what < 8) {
        mailbox.expunge(folder, uid);
      } else if (uid) {
        mailbox.move(folder, uid, other);
      }
      if (step % 3 == 0) run(std::uniform_int_distribution<std::size_t>(1, 40)(random));
      if (HasFatalFailure()) return;
    }
    int runs = 0;
    while (listing() != mailbox.holds() && runs < 2000) {
      run(std::uniform_int_distribution<std::size_t>(1, 40)(random));
      if (HasFatalFailure()) return;
      ++runs;
    }
    EXPECT_EQ(listing(), mailbox.holds()) << "after " << runs << " runs";
  }
}
