// The cache against a real SQLite file in a temporary folder.

#include "src/email/cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/email/cache_steps.h"
#include "tests/email/cache_file_fixture.h"

namespace {

namespace cache = email::cache;
namespace fs = std::filesystem;

// Runs the cache functions against a real SQLite file, with a fresh database for each fixture
// test. A test usually builds records with message(), stores them through the cache functions and
// reads them back the same way. count() looks straight into the tables where those functions hide
// something, such as the vanished flag, and exec() plants rows they would not write. All of them
// share the one connection in db_; the Base64 test needs none and stands outside the fixture.
class CacheTest : public email_test::CacheFileTest {
 protected:
  void SetUp() override { open_cache("quendra-cache", "data/tech.ostvik.quendra/email.sqlite"); }

  /// Runs SQL that the cache itself never writes (to plant rows of a foreign shape).
  void exec(const std::string& sql) { ASSERT_TRUE(db().exec(sql).ok()) << sql; }
  // Takes the integer in column 0 of the first row, so the query must yield a row; besides
  // COUNT(*) it also serves to read a single flag.
  std::int64_t count(const std::string& sql) {
    auto stmt = db().prepare(sql);
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(*stmt->step());
    return *stmt->int64(0);
  }

  // The Message-ID is derived from pmid while the sender stays constant, so messages with
  // different pmid values are not taken for the same mail. A test that wants a vanished row
  // recognised under a new id must set message_id itself.
  static cache::NewMessage message(const std::string& pmid, const std::string& subject = "s") {
    cache::NewMessage m;
    m.account_id = "acc";
    m.provider_message_id = pmid;
    m.folder = "INBOX";
    m.message_id = pmid + "@example.pt";
    m.sender = "rui@example.org";
    m.recipients = "ana@example.pt";
    m.sent_at = "2024-03-05T09:07:02Z";
    m.subject = subject;
    m.body_text = "body " + pmid;
    m.body_html = std::nullopt;
    // The length counts 3 + 1 + 5 bytes; built from the literal alone, the string would end at the
    // NUL, and a loss of binary data would go unnoticed.
    m.raw = std::string("raw\0bytes", 9);
    m.in_reply_to = std::nullopt;
    m.references = "r1@x r2@x";
    return m;
  }
};

TEST_F(CacheTest, OpenCreatesFoldersTablesAndAPrivateFile) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%'"), 1);

  // Reopening keeps the rows and narrows the mode again.
  ASSERT_TRUE(cache::insert_account(db(), "acc", "imap", "ana@example.pt", std::nullopt).ok());
  db_.reset();
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  auto again = cache::open(path_);
  ASSERT_TRUE(again.ok()) << again.error();
  db_.emplace(std::move(*again));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cache::list_accounts(db())->size(), 1u);
}

TEST_F(CacheTest, AFolderRemovalRetiresOnlyTheCopyStoredFromThatFolder) {
  // A file written before rows kept their folder's id: its messages table lacks the column.
  db_.reset();
  fs::remove(path_);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, cache::kSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO messages (account_id, provider_message_id, folder, sender, recipients, subject, "
                                "body_text, raw) VALUES ('acc', 'old', 'Caixa', 's', 'r', 'x', 'b', x'00')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  for (int open = 0; open < 2; ++open) {  // the column is added once; opening again changes nothing
    db_.reset();
    auto reopened = cache::open(path_);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    db_.emplace(std::move(*reopened));
  }
  auto in_a = message("m-a");
  in_a.folder = "Caixa";
  in_a.folder_id = "AAMkA";
  ASSERT_TRUE(cache::upsert_message(db(), in_a).ok());

  struct Case {
    const char* id;
    const char* folder_id;
    const char* folder_path;
    bool retires;
  };
  const std::vector<Case> cases = {
      {"m-a", "AAMkB", "Caixa", false},  // another folder of the same name: not its copy
      {"m-a", "AAMkA", "Renamed", true},  // its folder, renamed since
      {"old", "AAMkB", "Arquivo", false},  // a row without a folder id: by display path
      {"old", "AAMkC", "Caixa", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cache::mark_vanished_in_folder(db(), "acc", c.id, c.folder_id, c.folder_path).ok());
    EXPECT_EQ(count(std::string("SELECT vanished FROM messages WHERE provider_message_id = '") + c.id + "'"), c.retires)
        << c.id << " " << c.folder_id;
  }
  // Coming back under its own id, while another vanished row has the same Message-ID and sender,
  // it takes its own row.
  auto twin = message("twin");
  twin.message_id = in_a.message_id;
  ASSERT_TRUE(cache::refresh_message(db(), twin).ok());
  ASSERT_TRUE(cache::mark_vanished(db(), "acc", "twin").ok());
  auto back = message("twin", "back");
  back.message_id = in_a.message_id;
  back.folder_id = "AAMkB";
  auto stored = cache::upsert_message(db(), back);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE vanished = 0"), 1);
  EXPECT_EQ(count("SELECT vanished FROM messages WHERE provider_message_id = 'm-a'"), 1);
  EXPECT_EQ((**cache::get_message(db(), "acc", "twin")).subject, "back");
}

TEST_F(CacheTest, OpenFailsWithTheSystemsText) {
  fs::create_directories(root_ / "blocked");
  std::ofstream(root_ / "blocked" / "file") << "x";
  auto opened = cache::open((root_ / "blocked" / "file" / "email.sqlite").string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Not a directory");
  // A file that is not a database fails at the schema batch with SQLite's text.
  std::ofstream(root_ / "junk.sqlite") << std::string(4096, 'j');
  auto junk = cache::open((root_ / "junk.sqlite").string());
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error(), "file is not a database");
}

TEST_F(CacheTest, AccountsAreListedInByteOrderAndUpdated) {
  ASSERT_TRUE(cache::insert_account(db(), "2", "graph", "ana@example.pt", std::string("2024-01-05")).ok());
  ASSERT_TRUE(cache::insert_account(db(), "1", "imap", "Zeca@example.pt", std::nullopt).ok());
  auto dup = cache::insert_account(db(), "1", "imap", "other@example.pt", std::nullopt);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: accounts.id");

  auto rows = cache::list_accounts(db());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].address, "Zeca@example.pt");  // upper case sorts first
  EXPECT_EQ((*rows)[0].interval_secs, 300);
  EXPECT_EQ((*rows)[0].status, "ok");
  EXPECT_FALSE((*rows)[0].last_sync_at.has_value());
  EXPECT_EQ((*rows)[1].sync_since, std::optional<std::string>("2024-01-05"));

  ASSERT_TRUE(cache::update_mailbox(db(), "2", "new@example.pt", std::nullopt).ok());
  ASSERT_TRUE(cache::set_interval(db(), "2", 900).ok());
  // The last argument decides whether last_sync_at is stamped: false leaves it empty here, true
  // below stores the current time in milliseconds.
  ASSERT_TRUE(cache::set_status(db(), "2", "needs_reauth", false).ok());
  auto before = cache::now_millis();
  ASSERT_TRUE(cache::set_status(db(), "1", "ok", true).ok());
  ASSERT_TRUE(cache::set_interval(db(), "missing", 900).ok());  // no row is no error
  rows = cache::list_accounts(db());
  EXPECT_EQ((*rows)[1].address, "new@example.pt");
  EXPECT_FALSE((*rows)[1].sync_since.has_value());
  EXPECT_EQ((*rows)[1].interval_secs, 900);
  EXPECT_EQ((*rows)[1].status, "needs_reauth");
  EXPECT_FALSE((*rows)[1].last_sync_at.has_value());
  ASSERT_TRUE((*rows)[0].last_sync_at.has_value());
  EXPECT_GE(*(*rows)[0].last_sync_at, before);
  EXPECT_LE(*(*rows)[0].last_sync_at, cache::now_millis());
}

TEST_F(CacheTest, StoredValueOfTheWrongTypeFailsTheWholeList) {
  ASSERT_TRUE(cache::insert_account(db(), "good", "imap", "a@example.pt", std::nullopt).ok());
  // SQLite does not enforce column types in an ordinary table, so 'soon' is kept as text. The
  // reader rejects it by zero-based index and name, and the well-formed row 'good' is not returned
  // on its own either.
  exec("INSERT INTO accounts (id, provider, address, interval_secs, status) VALUES ('bad', 'imap', 'b@x', 'soon', 'ok')");
  auto rows = cache::list_accounts(db());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "invalid column type text at index 3 (interval_secs), expected integer");
  // Nothing was lost: the rows are still there for a repaired reader.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 2);
}

TEST_F(CacheTest, FolderChoiceIsReplacedWholeAndListedInByteOrder) {
  ASSERT_TRUE(cache::replace_account_folders(db(), "acc", {"b", "a", "INBOX"}).ok());
  EXPECT_EQ(*cache::list_account_folders(db(), "acc"), (std::vector<std::string>{"INBOX", "a", "b"}));
  // The old choice is deleted and the new one inserted row by row, with nothing rolled back: x and
  // y go in, the second x breaks the unique key, and z is never reached. A caller must therefore
  // not read the error as "unchanged".
  auto dup = cache::replace_account_folders(db(), "acc", {"x", "y", "x", "z"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: account_folders.account_id, account_folders.folder_id");
  EXPECT_EQ(*cache::list_account_folders(db(), "acc"), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(cache::replace_account_folders(db(), "acc", {}).ok());
  EXPECT_TRUE(cache::list_account_folders(db(), "acc")->empty());
}

TEST_F(CacheTest, FolderCursors) {
  // A folder without a row reads as a default FolderState rather than an error, and the count
  // below shows that reading does not create the row.
  auto fresh = cache::folder_state(db(), "acc", "INBOX");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, cache::FolderState{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);

  cache::FolderState first{42, 100, 7, std::string("cursor-1")};
  ASSERT_TRUE(cache::save_folder_state(db(), "acc", "INBOX", first).ok());
  EXPECT_EQ(*cache::folder_state(db(), "acc", "INBOX"), first);
  // The second save overwrites all four fields: the empty optionals replace 7 and "cursor-1"
  // instead of leaving them standing, and the row count stays at 1.
  cache::FolderState second{43, 5, std::nullopt, std::nullopt};
  ASSERT_TRUE(cache::save_folder_state(db(), "acc", "INBOX", second).ok());
  EXPECT_EQ(*cache::folder_state(db(), "acc", "INBOX"), second);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);

  // The same folder name under a second account proves that clearing is limited by account. Only
  // the value read back is checked, not whether the row was removed or its columns emptied.
  ASSERT_TRUE(cache::save_folder_state(db(), "other", "INBOX", first).ok());
  ASSERT_TRUE(cache::clear_folder_cursors(db(), "acc").ok());
  EXPECT_EQ(*cache::folder_state(db(), "acc", "INBOX"), cache::FolderState{});
  EXPECT_EQ(*cache::folder_state(db(), "other", "INBOX"), first);
}

// Both accounts get one row in each of the eight tables, with the same message, folder and key
// names. A delete that forgot the account would also hit 'keep' and turn its expected 1 into 0.
TEST_F(CacheTest, DeleteAccountRemovesEveryTableRowOfThatAccountOnly) {
  for (const std::string& account : {std::string("acc"), std::string("keep")}) {
    ASSERT_TRUE(cache::insert_account(db(), account, "imap", account + "@example.pt", std::nullopt).ok());
    ASSERT_TRUE(cache::replace_account_folders(db(), account, {"INBOX"}).ok());
    ASSERT_TRUE(cache::save_folder_state(db(), account, "INBOX", {}).ok());
    auto m = message("1");
    m.account_id = account;
    ASSERT_TRUE(cache::upsert_message(db(), m).ok());
    ASSERT_TRUE(cache::replace_attachments(db(), account, "1", {{0, "f", "t/x", {}, {}, "h", "b"}}).ok());
    ASSERT_TRUE(cache::put_classification(db(), account, "k", "s", "{}").ok());
    ASSERT_TRUE(cache::mark_ingested(db(), account, "1").ok());
    ASSERT_TRUE(cache::replace_suggestions(db(), account, "1", {{"case", "why"}}).ok());
  }
  ASSERT_TRUE(cache::delete_account(db(), "acc").ok());
  for (const char* table : {"accounts", "account_folders", "folders", "messages", "attachments", "classifications",
                            "ingested", "suggestions"}) {
    const std::string column = std::string(table) == "accounts" ? "id" : "account_id";
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " = 'acc'"), 0) << table;
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " = 'keep'"), 1) << table;
  }
  EXPECT_TRUE(cache::delete_account(db(), "never-there").ok());
}

TEST_F(CacheTest, MessagesListAndRead) {
  auto a = message("a");
  a.sent_at = "2024-03-01T10:00:00Z";
  auto b = message("b");
  b.sent_at = "2024-03-02T10:00:00+05:00";
  b.folder = "Archive";
  auto c = message("c");
  c.sent_at = std::nullopt;
  c.message_id = std::nullopt;
  // Stored in the order a, c, b so that the expected order b, a, c cannot come from insertion. In
  // UTC b is 05:00 on 2 March and a is 10:00 on 1 March, so the listing is newest first.
  for (const auto& m : {a, c, b}) ASSERT_TRUE(cache::upsert_message(db(), m).ok());

  auto all = cache::list_messages(db(), "acc", std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].provider_message_id, "b");
  EXPECT_EQ((*all)[1].provider_message_id, "a");
  EXPECT_EQ((*all)[2].provider_message_id, "c");  // undated last
  EXPECT_EQ(cache::list_messages(db(), "acc", std::string("Archive"))->size(), 1u);
  EXPECT_TRUE(cache::list_messages(db(), "acc", std::string("archive"))->empty());
  EXPECT_TRUE(cache::list_messages(db(), "acc", std::string(""))->empty());
  EXPECT_TRUE(cache::list_messages(db(), "other", std::nullopt)->empty());

  auto detail = cache::get_message(db(), "acc", "c");
  ASSERT_TRUE(detail.ok());
  ASSERT_TRUE(detail->has_value());
  EXPECT_EQ((*detail)->raw, std::string("raw\0bytes", 9));
  auto json = cache::to_json(**detail);
  // Comparing the dumped text also fixes the key order and the null for absent values. The 9 raw
  // bytes, NUL included, become 12 base64 characters without padding.
  EXPECT_EQ(json.dump(),
            R"({"providerMessageId":"c","folder":"INBOX","messageId":null,"sender":"rui@example.org",)"
            R"("recipients":"ana@example.pt","sentAt":null,"subject":"s","bodyText":"body c","bodyHtml":null,)"
            R"("inReplyTo":null,"referencesHeader":"r1@x r2@x","rawBase64":"cmF3AGJ5dGVz"})");
  EXPECT_FALSE(cache::get_message(db(), "acc", "zzz")->has_value());

  // Marking sets a flag instead of deleting: the listing drops from three to two while a direct
  // lookup still finds the row, which later lets returning mail be recognised. An unknown id is no
  // error.
  ASSERT_TRUE(cache::mark_vanished(db(), "acc", "a").ok());
  ASSERT_TRUE(cache::mark_vanished(db(), "acc", "not-stored").ok());
  EXPECT_EQ(cache::list_messages(db(), "acc", std::nullopt)->size(), 2u);
  EXPECT_TRUE(cache::get_message(db(), "acc", "a")->has_value());  // still readable
}

// The row is live, not vanished, so a second store under its provider id is a refresh: folder and
// bodies take the new values, while subject, sent_at and recipients keep those of the first store.
TEST_F(CacheTest, StoringAgainRefreshesOnlyFolderRawAndBodies) {
  ASSERT_TRUE(cache::upsert_message(db(), message("1", "first subject")).ok());
  auto again = message("1", "second subject");
  again.folder = "Archive";
  again.body_text = "new body";
  again.body_html = "<p>new</p>";
  again.sent_at = "2030-01-01T00:00:00Z";
  again.recipients = "changed@example.pt";
  ASSERT_TRUE(cache::upsert_message(db(), again).ok());
  auto m = **cache::get_message(db(), "acc", "1");
  EXPECT_EQ(m.folder, "Archive");
  EXPECT_EQ(m.body_text, "new body");
  EXPECT_EQ(m.body_html, std::optional<std::string>("<p>new</p>"));
  EXPECT_EQ(m.subject, "first subject");
  EXPECT_EQ(m.sent_at, std::optional<std::string>("2024-03-05T09:07:02Z"));
  EXPECT_EQ(m.recipients, "ana@example.pt");
}

TEST_F(CacheTest, VanishedMessageReturningUnderANewIdIsRelinked) {
  auto original = message("old", "old subject");
  // The brackets and capitals here, and the padded, upper-case sender below, differ between the
  // two messages only in form. Recognition has to normalise them, or a second row would appear.
  original.message_id = "<Moved@Example.PT>";
  ASSERT_TRUE(cache::upsert_message(db(), original).ok());
  ASSERT_TRUE(cache::replace_attachments(db(), "acc", "old", {{0, "f", "t/x", {}, {}, "h", "b"}}).ok());
  ASSERT_TRUE(cache::mark_ingested(db(), "acc", "old").ok());
  ASSERT_TRUE(cache::mark_vanished(db(), "acc", "old").ok());

  auto moved = message("new", "new subject");
  moved.message_id = "moved@example.pt";
  moved.sender = " RUI@example.org ";
  moved.folder = "Archive";
  moved.recipients = "someone-else@example.pt";
  moved.references = std::nullopt;
  moved.sent_at = "2024-04-01T00:00:00Z";
  ASSERT_TRUE(cache::upsert_message(db(), moved).ok());

  // One row means that the vanished one was taken over and its provider id changed from "old" to
  // "new".
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_FALSE(cache::get_message(db(), "acc", "old")->has_value());
  auto m = **cache::get_message(db(), "acc", "new");
  EXPECT_EQ(m.folder, "Archive");
  // A takeover renews subject and sent_at as well as the folder, unlike the refresh of a live row,
  // which leaves subject and date alone.
  EXPECT_EQ(m.subject, "new subject");
  EXPECT_EQ(m.sent_at, std::optional<std::string>("2024-04-01T00:00:00Z"));
  EXPECT_EQ(m.recipients, "ana@example.pt");  // kept
  // The returning message brings no references, and the stored ones survive; so does the stored
  // spelling of the Message-ID.
  EXPECT_EQ(m.references_header, std::optional<std::string>("r1@x r2@x"));
  EXPECT_EQ(m.message_id, std::optional<std::string>("<Moved@Example.PT>"));
  EXPECT_EQ(cache::list_messages(db(), "acc", std::nullopt)->size(), 1u);
  // Rows of the page and the attachments stay under the former id.
  EXPECT_EQ(cache::list_attachments(db(), "acc", "old")->size(), 1u);
  EXPECT_TRUE(*cache::is_ingested(db(), "acc", "old"));
}

TEST_F(CacheTest, VanishedRowsAreLookedUpThroughTheirIndexAlsoInAnOlderFile) {
  // A file written before the index existed gains it when opened.
  exec("DROP INDEX messages_vanished_by_id");
  db_.reset();
  auto again = cache::open(path_);
  ASSERT_TRUE(again.ok()) << again.error();
  db_.emplace(std::move(*again));

  auto plan = db().prepare(std::string("EXPLAIN QUERY PLAN ") + cache::kVanishedByIdQuery);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_TRUE(plan->bind_text(1, std::string_view("acc")).ok());
  ASSERT_TRUE(plan->bind_text(2, std::string_view("id@x")).ok());
  std::string details;
  while (*plan->step()) details += *plan->text(3) + "\n";
  EXPECT_NE(details.find("USING INDEX messages_vanished_by_id (account_id=? AND <expr>=?)"), std::string::npos)
      << details;
}

TEST_F(CacheTest, TheIndexedLookupFindsEveryRowRecognitionMatches) {
  struct Case {
    const char* stored;
    const char* incoming;
    bool relinked;
  };
  const Case cases[] = {
      {"<ABC.123@x>", " <abc.123@X> ", true},
      {"\u00a0<id@x>\u2028", "\u3000id@x\t", true},  // white space beyond ASCII at the ends
      {"\u00e9t\u00e9@x", "<\u00c9T\u00c9@X>", true},   // the new id is lower-cased beyond ASCII
      {"<<id@x>>", "id@x", true},
      {"\u00c9t\u00e9@x", "\u00c9t\u00e9@x", false},    // a stored capital beyond ASCII never matches
      {"< id@x >", "id@x", false},                      // spaces inside the brackets belong to the id
      {"<<>>", "<>", false},
      {"id@x", "id@y", false},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM messages");
    auto original = message("old");
    original.message_id = c.stored;
    ASSERT_TRUE(cache::upsert_message(db(), original).ok());
    ASSERT_TRUE(cache::mark_vanished(db(), "acc", "old").ok());
    auto returning = message("new");
    returning.message_id = c.incoming;
    ASSERT_TRUE(cache::upsert_message(db(), returning).ok()) << c.stored;
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), c.relinked ? 1 : 2) << c.stored << " / " << c.incoming;
  }
}

TEST_F(CacheTest, OfTwoVanishedCopiesTheOneOfTheLowestIdIsRelinked) {
  // Stored in the other order, so neither the order of storing nor of the index decides.
  for (const char* pmid : {"INBOX:1:9", "Arquivo:1:3"}) {
    auto copy = message(pmid);
    copy.message_id = "<copia@example.pt>";
    ASSERT_TRUE(cache::upsert_message(db(), copy).ok());
  }
  for (const char* pmid : {"INBOX:1:9", "Arquivo:1:3"}) ASSERT_TRUE(cache::mark_vanished(db(), "acc", pmid).ok());
  auto returning = message("Tribunal:1:1");
  returning.message_id = "<copia@example.pt>";
  ASSERT_TRUE(cache::upsert_message(db(), returning).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE provider_message_id = 'Arquivo:1:3'"), 0);
  EXPECT_EQ(count("SELECT vanished FROM messages WHERE provider_message_id = 'INBOX:1:9'"), 1);
  EXPECT_EQ(count("SELECT vanished FROM messages WHERE provider_message_id = 'Tribunal:1:1'"), 0);
}

TEST_F(CacheTest, RecognitionNeedsTheSameIdAndSender) {
  auto original = message("old");
  ASSERT_TRUE(cache::upsert_message(db(), original).ok());
  ASSERT_TRUE(cache::mark_vanished(db(), "acc", "old").ok());

  // First the same Message-ID with another sender, then a message with no Message-ID at all:
  // neither may claim the vanished row, so both are inserted and the count reaches 3 with 'old'
  // still flagged.
  auto other_sender = message("new");
  other_sender.message_id = original.message_id;
  other_sender.sender = "someone@else.pt";
  ASSERT_TRUE(cache::upsert_message(db(), other_sender).ok());
  auto no_id = message("third");
  no_id.message_id = std::nullopt;
  ASSERT_TRUE(cache::upsert_message(db(), no_id).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(count("SELECT vanished FROM messages WHERE provider_message_id = 'old'"), 1);

  // Under its own id with the same identity it is found among the candidates and re-linked in place.
  auto same = message("old", "updated subject");
  ASSERT_TRUE(cache::upsert_message(db(), same).ok());
  EXPECT_EQ(count("SELECT vanished FROM messages WHERE provider_message_id = 'old'"), 0);
  // The subject changes because the row was vanished; on a live row the same call would have kept
  // the first subject.
  EXPECT_EQ((**cache::get_message(db(), "acc", "old")).subject, "updated subject");
}

TEST_F(CacheTest, RelinkOntoAnIdHeldByAnotherRowIsRefused) {
  auto original = message("old");
  ASSERT_TRUE(cache::upsert_message(db(), original).ok());
  ASSERT_TRUE(cache::mark_vanished(db(), "acc", "old").ok());
  auto holder = message("taken");
  holder.message_id = "different@example.pt";
  ASSERT_TRUE(cache::upsert_message(db(), holder).ok());

  auto returning = message("taken");  // same Message-ID and sender as "old"
  returning.message_id = original.message_id;
  // Recognition by identity comes before the match on provider id: the store tries to rename the
  // vanished "old" to "taken", which a live row already holds, and the unique key refuses. The row
  // count and the flag stay as they were.
  auto r = cache::upsert_message(db(), returning);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: messages.account_id, messages.provider_message_id");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT vanished FROM messages WHERE provider_message_id = 'old'"), 1);
}

TEST_F(CacheTest, AttachmentsAreReplacedWhole) {
  ASSERT_TRUE(cache::upsert_message(db(), message("1")).ok());
  std::vector<cache::StoredAttachment> three = {
      {0, "a.pdf", "application/pdf", std::string("{type: \"attachment\"}"), std::nullopt, "h0", "abc"},
      {1, "b.png", "image/png", std::nullopt, std::string("logo@x"), "h1", "abcd"},
      {2, "empty", "text/plain", std::nullopt, std::nullopt, "h2", ""},
  };
  ASSERT_TRUE(cache::replace_attachments(db(), "acc", "1", three).ok());
  auto listed = cache::list_attachments(db(), "acc", "1");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(cache::to_json((*listed)[1]).dump(),
            R"({"ordinal":1,"filename":"b.png","mimeType":"image/png","disposition":null,"contentId":"logo@x",)"
            R"("sha256":"h1","sizeBytes":4})");
  EXPECT_EQ((*listed)[2].size_bytes, 0);
  EXPECT_EQ(**cache::read_attachment(db(), "acc", "1", 1), "abcd");
  EXPECT_EQ(**cache::read_attachment(db(), "acc", "1", 2), "");
  // The ordinals stored are 0 to 2; one past the end and one below zero are both plain absence,
  // not errors.
  EXPECT_FALSE(cache::read_attachment(db(), "acc", "1", 3)->has_value());
  EXPECT_FALSE(cache::read_attachment(db(), "acc", "1", -1)->has_value());

  // A failing insert leaves the old rows deleted and the ones before it stored.
  auto dup = cache::replace_attachments(db(), "acc", "1", {three[0], three[0]});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(cache::list_attachments(db(), "acc", "1")->size(), 1u);
  ASSERT_TRUE(cache::replace_attachments(db(), "acc", "1", {}).ok());
  EXPECT_TRUE(cache::list_attachments(db(), "acc", "1")->empty());
}

// No account or message row is stored first, so these tables must accept ids that nothing else in
// the database knows.
TEST_F(CacheTest, PageTables) {
  EXPECT_FALSE(*cache::is_ingested(db(), "acc", "m"));
  ASSERT_TRUE(cache::mark_ingested(db(), "acc", "m").ok());
  ASSERT_TRUE(cache::mark_ingested(db(), "acc", "m").ok());
  EXPECT_TRUE(*cache::is_ingested(db(), "acc", "m"));
  EXPECT_FALSE(*cache::is_ingested(db(), "other", "m"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingested"), 1);

  EXPECT_FALSE(cache::get_classification(db(), "acc", "k")->has_value());
  ASSERT_TRUE(cache::put_classification(db(), "acc", "k", "snap1", "{\"a\":1}").ok());
  // A second put for the same account and key replaces snapshot and result together; the snapshot
  // is stored data, not part of the key.
  ASSERT_TRUE(cache::put_classification(db(), "acc", "k", "snap2", "").ok());
  ASSERT_TRUE(cache::put_classification(db(), "other", "k", "snap", "x").ok());
  EXPECT_EQ(**cache::get_classification(db(), "acc", "k"), "");  // empty, not absent
  EXPECT_EQ(count("SELECT COUNT(*) FROM classifications WHERE snapshot_key = 'snap2'"), 1);
  EXPECT_EQ(**cache::get_classification(db(), "other", "k"), "x");

  ASSERT_TRUE(cache::replace_suggestions(db(), "acc", "m1", {{"A", "r1"}, {"B", "r2"}}).ok());
  ASSERT_TRUE(cache::replace_suggestions(db(), "acc", "m2", {{"A", "same case"}}).ok());
  EXPECT_EQ(cache::list_suggestions(db(), "acc")->size(), 3u);
  // The rows of m1 are deleted, then A and B go in and the repeated A fails, so two rows remain
  // and 'r3' is never stored. A case id has to be unique only within one message: m2 has its own
  // A.
  auto dup = cache::replace_suggestions(db(), "acc", "m1", {{"A", "r1"}, {"B", "r2"}, {"A", "r3"}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(),
            "UNIQUE constraint failed: suggestions.account_id, suggestions.provider_message_id, suggestions.case_id");
  EXPECT_EQ(count("SELECT COUNT(*) FROM suggestions WHERE provider_message_id = 'm1'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM suggestions WHERE provider_message_id = 'm1' AND reason = 'r3'"), 0);
  ASSERT_TRUE(cache::replace_suggestions(db(), "acc", "m1", {}).ok());
  auto left = cache::list_suggestions(db(), "acc");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(cache::to_json((*left)[0]).dump(), R"({"providerMessageId":"m2","caseId":"A","reason":"same case"})");
  EXPECT_TRUE(cache::list_suggestions(db(), "nobody")->empty());
}

TEST(Base64, PaddingAndAlphabet) {
  EXPECT_EQ(email::cache::base64(""), "");
  EXPECT_EQ(email::cache::base64("abc"), "YWJj");
  EXPECT_EQ(email::cache::base64("abcd"), "YWJjZA==");
  // The 24 bits split into the six-bit values 62, 63, 63, 62, the two places where the standard
  // alphabet (+ and /) differs from the URL-safe one.
  EXPECT_EQ(email::cache::base64("\xfb\xff\xfe"), "+//+");
  // 100 bytes give 136 characters, well past the 76 at which MIME encoders break lines, so a
  // wrapping encoder would fail here.
  EXPECT_EQ(email::cache::base64(std::string(100, 'x')).find('\n'), std::string::npos);
}

}  // namespace
