// The e-mail commands and the road to the cache, on a headless application with a real data
// folder, a real SQLite file and a fresh session keyring.

#include "src/email/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>

#include "src/email/secrets.h"
#include "src/email/sync.h"
#include "tests/support/email_app.h"
#include "tests/support/fixture_file.h"
#include "tests/support/session_keyring.h"

namespace {

namespace fs = std::filesystem;
namespace cache = email::cache;
using framework::Json;

// Calls the bound commands by name through ok() or failure() and compares their JSON or error
// text. Rows are planted through with_db() on the same EmailState the commands use, so what a test
// stores is what a command sees, in one SQLite file below root_ that is not made until a step
// first needs it. Mailbox secrets lie outside that file in the keyring, so a test that saves them
// takes its ids from id(); the others can use plain ids.
class EmailCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("quendra-email-cmd");
    root_ = home_->root();
    app_ = framework::make_headless_app(test_support::email_app_context());
    state_ = test_support::add_email(app_, handlers_);
    // Account ids unique to this run: the keyring's persistent part is shared by the user.
    prefix_ = "cmd-test-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)) + "-";
  }
  void TearDown() override { home_.reset(); }

  app::Outcome call(const std::string& name, std::vector<app::ArgValue> args = {}) {
    EXPECT_NE(handlers_.find(name), nullptr) << name;
    return test_support::call_command(app_, handlers_, name, std::move(args));
  }
  /// The answer of a command that must succeed, as compact JSON.
  std::string ok(const std::string& name, std::vector<app::ArgValue> args = {}) {
    auto outcome = call(name, std::move(args));
    EXPECT_TRUE(outcome.ok()) << name << ": " << (outcome.ok() ? "" : outcome.error());
    return outcome.ok() ? outcome->dump() : "";
  }
  std::string failure(const std::string& name, std::vector<app::ArgValue> args = {}) {
    auto outcome = call(name, std::move(args));
    EXPECT_FALSE(outcome.ok()) << name << " answered " << (outcome.ok() ? outcome->dump() : "");
    return outcome.ok() ? "" : outcome.error();
  }
  // Lets a test work on the cache directly. The step returns a result so that its first failing
  // call can end it with the error text. A failed ASSERT leaves only this helper: the calling test
  // goes on, marked as failed.
  template <class F>
  void with_db(F&& step) {
    auto r = state_->with_db(app_, std::forward<F>(step));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  fs::path db_path() const { return root_ / "data" / "tech.ostvik.quendra" / "email.sqlite"; }
  static std::string fixture(const std::string& name) {
    return test_support::read_fixture("mail/" + name).value_or("");
  }
  std::string id(const std::string& stem) const { return prefix_ + stem; }

  std::optional<test_support::TemporaryHome> home_;
  fs::path root_;
  framework::AppHandle app_;
  std::shared_ptr<email::EmailState> state_;
  app::CommandHandlers handlers_;
  std::string prefix_;
};

// Only the binding is checked, and in one direction: a listed command left unbound fails, an extra
// one goes unnoticed. The last six names, from email_probe_imap on, are not called by the tests
// below.
TEST_F(EmailCommands, EveryCommandIsBound) {
  for (const char* name : {"email_list_accounts", "email_set_interval", "email_sync_due", "email_disconnect",
                           "email_mailbox_settings", "email_cancel_pending", "email_list_messages", "email_get_message",
                           "email_list_attachments", "email_read_attachment", "email_is_ingested", "email_mark_ingested",
                           "email_get_classification", "email_put_classification", "email_list_suggestions",
                           "email_put_suggestions", "email_probe_imap", "email_sync", "email_commit_mailbox",
                           "email_list_mailbox_folders", "email_test_mailbox", "email_begin_graph"}) {
    EXPECT_NE(handlers_.find(name), nullptr) << name;
  }
}

TEST_F(EmailCommands, FirstUseCreatesThePrivateCacheAndAccountsAreListed) {
  // Building the application and its state must not create the cache file; the first command that
  // needs the cache does.
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_EQ(ok("email_list_accounts"), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  with_db([&](cache::Connection& db) -> base::Result<void> {
    if (auto r = cache::insert_account(db, "b", "graph", "b@example.pt", std::nullopt); !r.ok()) return r;
    if (auto r = cache::insert_account(db, "a", "imap", "Z@example.pt", std::string("2024-01-05")); !r.ok()) return r;
    return cache::set_status(db, "b", "needs_reauth", true);
  });
  auto listed = Json::parse(ok("email_list_accounts"));
  ASSERT_EQ(listed.size(), 2u);
  // The listing leaves out the stored start date 2024-01-05, which email_mailbox_settings does
  // return, and adds running, which is not among the values given to insert_account.
  EXPECT_EQ(listed[0].dump(),
            R"({"id":"a","provider":"imap","address":"Z@example.pt","intervalSecs":300,"lastSyncAt":null,"status":"ok","running":false})");
  EXPECT_EQ(listed[1]["status"], "needs_reauth");
  EXPECT_TRUE(listed[1]["lastSyncAt"].is_number_integer());
}

TEST_F(EmailCommands, SetIntervalRefusesShortIntervalsBeforeOpeningTheCache) {
  for (std::int64_t seconds : {std::int64_t{299}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(failure("email_set_interval", {std::string("a"), seconds}), "interval must be at least 300 seconds");
  }
  // The file still does not exist, so the interval was checked before the cache was touched. The
  // refused 299 and the accepted 300 below mark the exact bound.
  EXPECT_FALSE(fs::exists(db_path()));
  with_db([](cache::Connection& db) { return cache::insert_account(db, "a", "imap", "a@x", std::nullopt); });
  EXPECT_EQ(ok("email_set_interval", {std::string("a"), std::int64_t{300}}), "null");
  EXPECT_EQ(ok("email_set_interval", {std::string("missing"), std::int64_t{600}}), "null");
  // The largest int64 is stored and read back unchanged, so no upper limit applies here and
  // sync_due has to cope with such values when it turns seconds into milliseconds.
  EXPECT_EQ(ok("email_set_interval", {std::string("a"), std::numeric_limits<std::int64_t>::max()}), "null");
  EXPECT_EQ(Json::parse(ok("email_list_accounts"))[0]["intervalSecs"], std::numeric_limits<std::int64_t>::max());
}

TEST_F(EmailCommands, SyncDue) {
  with_db([](cache::Connection& db) { return cache::insert_account(db, "never", "imap", "a@x", std::nullopt); });
  EXPECT_EQ(ok("email_sync_due", {std::string("never")}), "true");
  // Ids are matched exactly, with neither case folding nor trimming. An unknown account is an
  // error here, while email_set_interval answers null for one.
  EXPECT_EQ(failure("email_sync_due", {std::string("NEVER")}), "mailbox not found");
  EXPECT_EQ(failure("email_sync_due", {std::string(" never")}), "mailbox not found");
  with_db([](cache::Connection& db) { return cache::set_status(db, "never", "ok", true); });
  EXPECT_EQ(ok("email_sync_due", {std::string("never")}), "false");  // just synchronised

  // From here on sync_due is called directly with a row and a time, which allows clock readings
  // that the command takes no argument for.
  cache::AccountRow row;
  row.interval_secs = 300;
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::optional<std::int64_t> last;
    std::int64_t interval;
    std::int64_t now;
    bool due;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Times are in milliseconds and intervals in seconds: 300 s is due at an elapsed 300,000 and not
  // yet at 299,999. A negative elapsed time is not due. The extreme rows need clamped arithmetic:
  // max / 10 * 1000 wrapped to 64 bits would be -800, so one elapsed millisecond would count as
  // due, and max - min would wrap to -1, so a long overdue account would count as not due.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 300, now, true},
           {now - 300'000, 300, now, true},
           {now - 299'999, 300, now, false},
           {now + 5, 300, now, false},             // clock set back
           {now, 300, 0, false},                   // clock before 1970 reads 0
           {now - 1, max / 10, now, false},        // interval × 1000 saturates
           {max, 300, min + 1, false},             // elapsed saturates low
           {min, 300, max, true},                  // elapsed saturates high
       }) {
    row.last_sync_at = c.last;
    row.interval_secs = c.interval;
    EXPECT_EQ(email::commands::sync_due(row, c.now), c.due) << c.last.value_or(-1) << " " << c.interval;
  }
}

TEST_F(EmailCommands, MailboxSettingsAndDisconnect) {
  const std::string imap = id("imap");
  const std::string graph = id("graph");
  const std::string bare = id("bare");
  with_db([&](cache::Connection& db) -> base::Result<void> {
    if (auto r = cache::insert_account(db, imap, "imap", "ana@example.pt", std::string("2024-01-05")); !r.ok()) return r;
    if (auto r = cache::insert_account(db, graph, "imap", "g@example.pt", std::nullopt); !r.ok()) return r;
    if (auto r = cache::insert_account(db, bare, "imap", "bare@example.pt", std::nullopt); !r.ok()) return r;
    if (auto r = cache::replace_account_folders(db, imap, {"b", "INBOX"}); !r.ok()) return r;
    return cache::upsert_message(db, cache::NewMessage{imap, "1", "INBOX", {}, "s", "r", {}, "x", "y", {}, "raw", {}, {}});
  });
  // Secrets are stored apart from the rows, and 'bare' gets none on purpose. The settings command
  // has to join both: address, start date and folders from the cache, host and username from the
  // secret.
  ASSERT_TRUE(email::secrets::save(imap, email::secrets::ImapSecret{"ana", "s3cret-pass", "imap.example.pt:993"}).ok());
  ASSERT_TRUE(email::secrets::save(graph, email::secrets::GraphSecret{"refresh-tok", "access-tok", 5}).ok());

  const std::string imap_settings = ok("email_mailbox_settings", {imap});
  EXPECT_EQ(imap_settings,
            R"({"address":"ana@example.pt","provider":"imap","host":"imap.example.pt:993","username":"ana",)"
            R"("syncSince":"2024-01-05","folderIds":["INBOX","b"]})");
  EXPECT_EQ(imap_settings.find("s3cret"), std::string::npos);
  // The kind of the stored secret decides, not the row's provider.
  const std::string graph_settings = ok("email_mailbox_settings", {graph});
  EXPECT_EQ(graph_settings,
            R"({"address":"g@example.pt","provider":"imap","host":"","username":"","syncSince":null,"folderIds":[]})");
  // A row without a secret and no row at all give different errors. For "nobody" both are absent,
  // and the answer shows that the row is looked up first.
  EXPECT_EQ(failure("email_mailbox_settings", {bare}), "mailbox secret is missing");
  EXPECT_EQ(failure("email_mailbox_settings", {id("nobody")}), "mailbox not found");

  // Disconnecting removes the secret, the account row and the stored messages, as the next three
  // expectations check in turn. Repeating it or naming an unknown id succeeds.
  EXPECT_EQ(ok("email_disconnect", {imap}), "null");
  EXPECT_FALSE(email::secrets::load(imap)->has_value());
  EXPECT_EQ(failure("email_mailbox_settings", {imap}), "mailbox not found");
  EXPECT_EQ(ok("email_list_messages", {imap, std::monostate{}}), "[]");
  EXPECT_EQ(ok("email_disconnect", {imap}), "null");
  EXPECT_EQ(ok("email_disconnect", {id("nobody")}), "null");
  EXPECT_EQ(ok("email_disconnect", {graph}), "null");
  EXPECT_EQ(Json::parse(ok("email_list_accounts")).size(), 1u);
}

TEST_F(EmailCommands, CancelPending) {
  auto parked = state_->with_pending([](std::map<std::string, email::PendingGraph>& pending) -> base::Result<void> {
    pending["p1"] = email::PendingGraph{"a@example.pt", email::secrets::GraphSecret{"r", "a", 1}};
    pending["p2"] = email::PendingGraph{"b@example.pt", email::secrets::GraphSecret{"r", "a", 1}};
    return {};
  });
  ASSERT_TRUE(parked.ok());
  EXPECT_EQ(ok("email_cancel_pending", {std::string("p1")}), "null");
  EXPECT_EQ(ok("email_cancel_pending", {std::string("p1")}), "null");
  EXPECT_EQ(ok("email_cancel_pending", {std::string("unknown")}), "null");
  auto left = state_->with_pending([](std::map<std::string, email::PendingGraph>& pending) -> base::Result<std::size_t> {
    return pending.size();
  });
  // Cancelling p1 twice and an unknown id once all succeeded, and p2 is still parked.
  EXPECT_EQ(*left, 1u);
}

TEST_F(EmailCommands, MessagesAttachmentsAndPageData) {
  with_db([&](cache::Connection& db) -> base::Result<void> {
    for (const auto& [pmid, file, folder] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"m1", "alternative-in-mixed.eml", "INBOX"}, {"m2", "qp-latin1.eml", "Archive"}}) {
      std::string raw = fixture(file);
      // The messages come from mail files by way of the parser and store_parsed instead of
      // hand-built rows, so the expectations below also cover decoded text and extracted
      // attachments.
      auto parsed = email::parse::parse_message(raw);
      if (!parsed.ok()) return base::err(parsed.error());
      if (auto r = email::sync::store_parsed(db, "acc", pmid, folder, *parsed, raw); !r.ok()) return r;
    }
    return {};
  });
  auto all = Json::parse(ok("email_list_messages", {std::string("acc"), std::monostate{}}));
  ASSERT_EQ(all.size(), 2u);
  // sentAt is answered with its offset +05:30 rather than in UTC, and the listing carries neither
  // recipients nor bodies.
  EXPECT_EQ(all[0].dump(),
            R"({"providerMessageId":"m1","folder":"INBOX","messageId":"alt-mixed@silva.example.pt",)"
            R"("sender":"geral@silva.example.pt","sentAt":"2024-03-06T18:45:10+05:30","subject":"Relatorio mensal"})");
  EXPECT_EQ(Json::parse(ok("email_list_messages", {std::string("acc"), std::string("Archive")})).size(), 1u);
  EXPECT_EQ(ok("email_list_messages", {std::string("acc"), std::string("")}), "[]");

  auto detail = Json::parse(ok("email_get_message", {std::string("acc"), std::string("m2")}));
  EXPECT_EQ(detail["subject"], "Notifica\u00e7\u00e3o do processo 123/24");
  // The raw message is answered byte for byte as it was read from the file, next to the decoded
  // subject.
  EXPECT_EQ(detail["rawBase64"], cache::base64(fixture("qp-latin1.eml")));
  EXPECT_EQ(ok("email_get_message", {std::string("acc"), std::string("nope")}), "null");

  auto attachments = Json::parse(ok("email_list_attachments", {std::string("acc"), std::string("m1")}));
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["filename"], "relat\u00f3rio mar\u00e7o.pdf");
  // The size is that of the decoded content: the four lines of the PDF text below have 9 + 18 + 12
  // + 6 = 45 bytes.
  EXPECT_EQ(attachments[0]["sizeBytes"], 45);
  const std::string pdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
  EXPECT_EQ(ok("email_read_attachment", {std::string("acc"), std::string("m1"), std::int64_t{0}}),
            Json(cache::base64(pdf)).dump());
  // The message has one attachment, at ordinal 0; ordinals 1 and -1 give null, not an error.
  EXPECT_EQ(ok("email_read_attachment", {std::string("acc"), std::string("m1"), std::int64_t{1}}), "null");
  EXPECT_EQ(ok("email_read_attachment", {std::string("acc"), std::string("m1"), std::int64_t{-1}}), "null");

  EXPECT_EQ(ok("email_is_ingested", {std::string("acc"), std::string("m1")}), "false");
  EXPECT_EQ(ok("email_mark_ingested", {std::string("acc"), std::string("m1")}), "null");
  EXPECT_EQ(ok("email_mark_ingested", {std::string("acc"), std::string("m1")}), "null");
  EXPECT_EQ(ok("email_is_ingested", {std::string("acc"), std::string("m1")}), "true");
  EXPECT_EQ(ok("email_is_ingested", {std::string("other"), std::string("m1")}), "false");

  EXPECT_EQ(ok("email_get_classification", {std::string("acc"), std::string("k")}), "null");
  EXPECT_EQ(ok("email_put_classification", {std::string("acc"), std::string("k"), std::string("s1"), std::string("{\"a\":1}")}),
            "null");
  // The result is opaque text: it is not checked as JSON and comes back as a quoted JSON string.
  // The new snapshot s2 does not make a separate entry, since the lookup goes by account and k
  // alone.
  EXPECT_EQ(ok("email_put_classification", {std::string("acc"), std::string("k"), std::string("s2"), std::string("not json")}),
            "null");
  EXPECT_EQ(ok("email_get_classification", {std::string("acc"), std::string("k")}), "\"not json\"");

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ok("email_put_suggestions", {std::string("acc"), std::string("m1"), Pairs{{"c1", "r1"}, {"c2", "r2"}}}), "null");
  EXPECT_EQ(ok("email_put_suggestions", {std::string("acc"), std::string("m2"), Pairs{{"c1", "same"}}}), "null");
  EXPECT_EQ(Json::parse(ok("email_list_suggestions", {std::string("acc")})).size(), 3u);
  // The former c1 and c2 are gone and the first A is stored when the second one fails. The empty
  // put that follows removes this remainder, which is why the final listing holds m2 alone.
  EXPECT_EQ(failure("email_put_suggestions", {std::string("acc"), std::string("m1"), Pairs{{"A", "1"}, {"A", "2"}}}),
            "UNIQUE constraint failed: suggestions.account_id, suggestions.provider_message_id, suggestions.case_id");
  EXPECT_EQ(ok("email_put_suggestions", {std::string("acc"), std::string("m1"), Pairs{}}), "null");
  EXPECT_EQ(ok("email_list_suggestions", {std::string("acc")}),
            R"([{"providerMessageId":"m2","caseId":"c1","reason":"same"}])");
  EXPECT_EQ(ok("email_list_suggestions", {std::string("nobody")}), "[]");
}

// A regular file as data home makes creating the folders below it fail with ENOTDIR. The failure
// is not kept in the state and the variable is read again at the next attempt, so the same state_
// works once the path is corrected.
TEST_F(EmailCommands, AFailedOpenIsRetriedByTheNextStep) {
  std::ofstream(root_ / "not-a-folder") << "x";
  ::setenv("XDG_DATA_HOME", (root_ / "not-a-folder").c_str(), 1);
  EXPECT_EQ(failure("email_list_accounts"), "Not a directory");
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  EXPECT_EQ(ok("email_list_accounts"), "[]");

}

// An error result leaves the cache usable, as the refused duplicate in the test of the page data
// shows. An exception leaving a step is different: it reaches the caller of with_db, and the later
// steps are refused with one fixed text.
TEST_F(EmailCommands, AStepThatThrowsPoisonsTheCacheForEveryCommand) {
  // The cache is opened successfully first, so the refusals below stem from the exception and not
  // from a failed open.
  EXPECT_EQ(ok("email_list_accounts"), "[]");
  EXPECT_THROW(state_->with_db(app_, [](cache::Connection&) -> base::Result<void> {
    throw std::runtime_error("bug");
  }),
               std::runtime_error);
  const std::string poisoned = "poisoned lock: another task failed inside";
  // Commands that read and commands that write are refused alike, so none of them goes on working
  // with what the interrupted step left behind.
  EXPECT_EQ(failure("email_list_accounts"), poisoned);
  EXPECT_EQ(failure("email_list_messages", {std::string("a"), std::monostate{}}), poisoned);
  EXPECT_EQ(failure("email_mark_ingested", {std::string("a"), std::string("m")}), poisoned);
  EXPECT_EQ(failure("email_read_attachment", {std::string("a"), std::string("m"), std::int64_t{0}}), poisoned);
  // The other two locks are independent.
  EXPECT_EQ(ok("email_cancel_pending", {std::string("p")}), "null");
  EXPECT_TRUE(state_->run_gate().try_start("a"));

  EXPECT_THROW(state_->with_pending([](std::map<std::string, email::PendingGraph>&) -> base::Result<void> {
    throw std::runtime_error("bug");
  }),
               std::runtime_error);
  // The pending map still worked after the cache was poisoned, so this refusal stems from its own
  // throwing step.
  EXPECT_EQ(failure("email_cancel_pending", {std::string("p")}), poisoned);
}

}  // namespace
