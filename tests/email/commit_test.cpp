// Committing a mailbox: the checks before anything is written, the secret before the rows, the
// Microsoft sign-in taken once, the cursor rule of a changed start date, and what the secret
// store holds after a database step fails.

#include <gtest/gtest.h>

#include "src/email/commit.h"
#include "src/email/secrets.h"
#include "tests/email/mailbox_test_support.h"
#include "tests/support/session_keyring.h"

namespace {

using email::commands::MailboxCommit;
using framework::Json;
namespace secrets = email::secrets;

// Each test starts an application of its own and commits through the C++ function, so a
// MailboxCommit can be built field by field. Listings and settings are read by command, while exec
// and count reach the cache tables for what those do not show, such as folder cursors.
class Commit : public test_support::MailboxAppTest {
 protected:
  void SetUp() override { start("quendra-commit"); }

  email::EmailState& state() { return app_.state<email::EmailState>(); }

  base::Result<Json> commit(MailboxCommit c) { return email::commands::email_commit_mailbox(app_, state(), std::move(c)); }

  // A new IMAP mailbox that passes the checks, so that a test changes just what it is about.
  // Without a mailbox id the commit is a creation; with one set, the same value is an edit.
  static MailboxCommit imap(std::vector<std::string> folders = {"INBOX"}) {
    MailboxCommit c;
    c.provider = "imap";
    c.address = "ana@escritorio.example.pt";
    c.host = "imap.escritorio.example.pt";
    c.username = "ana";
    c.password = "pw-1";
    c.folder_ids = std::move(folders);
    return c;
  }

  std::size_t account_count() {
    const auto rows = call("email_list_accounts", {});
    return rows.ok() ? rows->size() : 0;
  }

  /// Runs a statement on the cache directly.
  void exec(const std::string& sql) {
    auto done = state().with_db(app_, [&](email::cache::Connection& db) { return db.exec(sql); });
    // ASSERT_TRUE returns from the function it stands in, which is why exec returns void. A failed
    // statement marks the test as failed, but the caller's next line still runs.
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // Reads the first column of the first row. An error gives -1, a value COUNT(*) cannot have, so a
  // comparison with an expected count fails instead of passing by chance.
  std::int64_t count(const std::string& sql) {
    auto n = state().with_db(app_, [&](email::cache::Connection& db) -> base::Result<std::int64_t> {
      auto stmt = db.prepare(sql);
      if (!stmt.ok()) return base::err(stmt.error());
      auto row = stmt->step();
      if (!row.ok()) return base::err(row.error());
      return stmt->int64(0);
    });
    return n.ok() ? *n : -1;
  }
};

TEST_F(Commit, RefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    MailboxCommit commit;
    std::string expected;
  };
  std::vector<Case> cases;
  auto with = [](auto change) {
    MailboxCommit c = imap();
    change(c);
    return c;
  };
  // Two things are wrong here and the folder text wins, so folders are checked before the
  // provider. Blanks, a tab and U+3000, the ideographic space, all count as an empty folder id.
  cases.push_back({"no folder, even with a bad provider", with([](MailboxCommit& c) {
                     c.folder_ids = {"", " \t", "\u3000"};
                     c.provider = "pop3";
                   }),
                   "choose at least one folder"});
  cases.push_back({"no folder at all", with([](MailboxCommit& c) { c.folder_ids = {}; }), "choose at least one folder"});
  // The shape is right, but February 2024 has 29 days, so the check must know the calendar and not
  // just the pattern.
  cases.push_back({"an impossible date", with([](MailboxCommit& c) { c.sync_since = "2024-02-30"; }),
                   "sync date must be YYYY-MM-DD"});
  // Provider names are compared exactly: unlike folder ids, they are neither trimmed nor folded to
  // lower case.
  cases.push_back({"a provider in another case", with([](MailboxCommit& c) { c.provider = "IMAP"; }),
                   "unknown mailbox provider"});
  cases.push_back({"a provider with blanks", with([](MailboxCommit& c) { c.provider = " imap"; }),
                   "unknown mailbox provider"});
  cases.push_back({"a blank address", with([](MailboxCommit& c) { c.address = "  "; }),
                   "address, username, and password are required"});
  cases.push_back({"a blank user name", with([](MailboxCommit& c) { c.username = "\t"; }),
                   "address, username, and password are required"});
  // An empty password is refused just for a new mailbox; in an edit it keeps the stored one, as
  // the next test shows.
  cases.push_back({"a new mailbox without a password", with([](MailboxCommit& c) { c.password = ""; }),
                   "password is required"});
  cases.push_back({"a mailbox id no row has", with([](MailboxCommit& c) { c.account_id = "missing-id"; }),
                   "mailbox not found"});
  cases.push_back({"a new Microsoft mailbox without its sign-in", with([](MailboxCommit& c) { c.provider = "graph"; }),
                   "microsoft sign-in is missing"});
  cases.push_back({"a sign-in that is not pending", with([](MailboxCommit& c) {
                     c.provider = "graph";
                     c.pending_id = "gone";
                   }),
                   "microsoft sign-in expired"});
  for (Case& c : cases) {
    EXPECT_EQ(commit(std::move(c.commit)).error(), c.expected) << c.what;
  }
  EXPECT_EQ(account_count(), 0u);
  EXPECT_FALSE(secrets::load("missing-id")->has_value());
}

TEST_F(Commit, NewAndChangedImapMailbox) {
  // " INBOX " and "INBOX" are the same folder once trimmed and the empty entry is dropped, so four
  // entries become two folders.
  auto made = commit(imap({" INBOX ", "Arquivo", "INBOX", ""}));
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string id = (*made)["id"];
  // The dump is compared as text, which fixes the order of the keys as well as their values. The
  // commit sets no interval, so 300 is the default.
  EXPECT_EQ(made->dump(), R"({"id":")" + id + R"(","provider":"imap","address":"ana@escritorio.example.pt",)"
                          R"("intervalSecs":300,"lastSyncAt":null,"status":"ok","running":false})");
  EXPECT_EQ(**secrets::load(id), email::EmailSecret(secrets::ImapSecret{"ana", "pw-1", "imap.escritorio.example.pt"}));
  auto settings = call("email_mailbox_settings", {id});
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ((*settings)["folderIds"], Json::parse(R"(["Arquivo","INBOX"])")) << "trimmed, blanks dropped, once each";

  // An edit keeps the stored password for the stored host, and the cursor rule follows the date.
  exec("UPDATE accounts SET status = 'needs_reauth' WHERE id = '" + id + "'");
  const auto cursors = [&] { return count("SELECT COUNT(*) FROM folders WHERE account_id = '" + id + "'"); };
  // Puts the cursor back before each step, because an earlier step may have cleared it; the count
  // then shows the effect of one commit.
  const auto save_cursor = [&] {
    exec("INSERT OR REPLACE INTO folders (account_id, path, uid_validity, highest_uid) VALUES ('" + id + "', 'INBOX', 1, 9)");
  };
  struct Step {
    std::optional<std::string> since;
    std::int64_t cursors_after;
  };
  // The steps build on each other, since each date is compared with the one stored by the step
  // before. 2024-02-01 clears the cursor because it follows 2024-04-01: mail between the two dates
  // has not been taken, and a kept cursor would pass over it.
  for (const Step& step : std::vector<Step>{{"2024-03-01", 1},  // none stored before: kept
                                            {"2024-03-01", 1},  // the same date: kept
                                            {"2024-04-01", 1},  // later: kept
                                            {"2024-02-01", 0},  // earlier: cleared
                                            {"   ", 0}}) {      // cleared date: cleared
    save_cursor();
    MailboxCommit edit = imap({"INBOX"});
    edit.account_id = id;
    edit.password = "";
    edit.host = "";
    edit.address = " ana.lima@escritorio.example.pt ";
    edit.sync_since = step.since;
    auto changed = commit(std::move(edit));
    ASSERT_TRUE(changed.ok()) << changed.error();
    // The status was set by the SQL above, so this shows that an IMAP edit does not reset it to
    // ok.
    EXPECT_EQ((*changed)["status"], "needs_reauth");
    EXPECT_EQ((*changed)["address"], "ana.lima@escritorio.example.pt");
    EXPECT_EQ(cursors(), step.cursors_after) << step.since.value_or("none");
  }
  EXPECT_EQ(**secrets::load(id), email::EmailSecret(secrets::ImapSecret{"ana", "pw-1", "imap.escritorio.example.pt"}));
}

TEST_F(Commit, AFailedDatabaseStepPutsTheSecretStoreBack) {
  auto made = commit(imap());
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string id = (*made)["id"];
  const email::EmailSecret before = **secrets::load(id);

  // The folder rows cannot be written: a trigger refuses them.
  exec("CREATE TRIGGER refuse_folders BEFORE INSERT ON account_folders BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // The secret store receives pw-2 before the folder rows are tried, so the old secret has to be
  // written back when the trigger aborts the insert.
  MailboxCommit edit = imap();
  edit.account_id = id;
  edit.password = "pw-2";
  EXPECT_EQ(commit(std::move(edit)).error(), "disk says no");
  EXPECT_EQ(**secrets::load(id), before) << "the stored mailbox keeps its previous secret";

  // A new mailbox has no earlier secret to put back, so the one just stored has to be removed. Its
  // account row is written before the folder rows and is not undone, hence two rows in the
  // listing.
  auto fresh = commit(imap());
  EXPECT_EQ(fresh.error(), "disk says no");
  EXPECT_EQ(account_count(), 2u) << "the new row stays, without a secret";
  const auto rows = call("email_list_accounts", {});
  ASSERT_TRUE(rows.ok());
  for (const auto& row : *rows) {
    if (row["id"] != id) {
      EXPECT_FALSE(secrets::load(row["id"])->has_value());
    }
  }
}

TEST_F(Commit, MicrosoftSignInIsTakenOnce) {
  const secrets::GraphSecret tokens{"refresh-1", "access-1", 4000000000};
  state().with_pending([&](std::map<std::string, email::PendingGraph>& pending) -> base::Result<void> {
    pending["p1"] = {"rui@escritorio.example.pt", tokens};
    pending["p2"] = {"rui.novo@escritorio.example.pt", tokens};
    return {};
  });
  MailboxCommit c;
  c.provider = "graph";
  c.pending_id = "p1";
  c.address = "ignored@x";
  c.folder_ids = {"AAMkAD=="};
  // Commits a copy, so that the same value can be sent a second time below. The address is taken
  // from the sign-in, not from the commit.
  auto made = commit(c);
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string id = (*made)["id"];
  EXPECT_EQ((*made)["provider"], "graph");
  EXPECT_EQ((*made)["address"], "rui@escritorio.example.pt");
  EXPECT_EQ(**secrets::load(id), email::EmailSecret(tokens));
  EXPECT_EQ(commit(c).error(), "microsoft sign-in expired");

  // A stored mailbox without a sign-in keeps its address and secret; with an unknown id the
  // sign-in is used up all the same.
  MailboxCommit edit;
  edit.provider = "graph";
  edit.account_id = id;
  edit.address = "other@x";
  edit.folder_ids = {"AAMkAD==", "AAMkAE=="};
  auto changed = commit(edit);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ((*changed)["address"], "rui@escritorio.example.pt");
  // The id is not trimmed, so a leading blank makes it unknown. The sign-in leaves the pending map
  // even though the commit fails, which is why p2 is gone when the right id is used afterwards.
  edit.account_id = " " + id;
  edit.pending_id = "p2";
  EXPECT_EQ(commit(edit).error(), "mailbox not found");
  edit.account_id = id;
  EXPECT_EQ(commit(edit).error(), "microsoft sign-in expired");
}

}  // namespace
