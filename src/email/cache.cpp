// The cache file, the accounts, the folder choice and the folder cursors.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/os_error.h"
#include "src/email/cache.h"
#include "src/email/cache_steps.h"

namespace email::cache {
namespace {

// read-write, create, URI names, no per-connection mutex: the caller serialises every use.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Pins the combined value: 0x2 | 0x4 | 0x40 | 0x8000 = 0x8046.
static_assert(kOpenFlags == 0x8046);
// How long SQLite keeps retrying on a locked database before it reports busy: five seconds.
constexpr int kBusyTimeoutMs = 5000;

/// Reads one `accounts` row of the SELECT in list_accounts.
base::Result<AccountRow> read_account(const platform::sqlite::Statement& s) {
  // The indexes follow the column order of that SELECT, so both must change together. Columns 4
  // and 6 are nullable in the schema and need the optional readers.
  AccountRow row;
  EMAIL_TRY_ASSIGN(row.id, s.text(0));
  EMAIL_TRY_ASSIGN(row.provider, s.text(1));
  EMAIL_TRY_ASSIGN(row.address, s.text(2));
  EMAIL_TRY_ASSIGN(row.interval_secs, s.int64(3));
  EMAIL_TRY_ASSIGN(row.last_sync_at, s.opt_int64(4));
  EMAIL_TRY_ASSIGN(row.status, s.text(5));
  EMAIL_TRY_ASSIGN(row.sync_since, s.opt_text(6));
  return row;
}

/// Runs one statement that yields no rows, with the account id as ?1.
base::Result<void> run_with_id(Connection& db, const char* sql, const std::string& id) {
  // The SQL must use ?1 as its only parameter, since nothing else is bound.
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare(sql));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(id)));
  return stmt.run();
}

/// Creates the file with mode 0600 when it does not exist yet, so it is never readable by others.
base::Result<void> create_private(const std::string& path) {
  // Without O_EXCL an existing file is simply opened, with its contents and mode left alone; 0600
  // applies only to a file created here. A new file stays empty, which SQLite accepts as a new
  // database.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // SQLite gives its own message for a file it cannot open; leave that case to it.
    return {};
  }
  ::close(fd);
  return {};
}

/// Gives `messages` the column of the folder id a row was read from, when the file predates it.
/// Rows stored before keep NULL there and are matched by their display path.
base::Result<void> add_folder_id_column(Connection& db) {
  if (db.prepare("SELECT folder_id FROM messages LIMIT 0").ok()) return {};
  return db.exec("ALTER TABLE messages ADD COLUMN folder_id TEXT");
}

/// Indexes the vanished rows by account and the looked-up form of their Message-ID, so storing a
/// message finds the rows it could be re-linked to without reading every vanished row; a file that
/// predates the index gains it here.
base::Result<void> add_vanished_index(Connection& db) {
  return db.exec(std::string("CREATE INDEX IF NOT EXISTS messages_vanished_by_id ON messages (account_id, ") +
                 kVanishedIdKey + ") WHERE vanished = 1");
}

}  // namespace

// This runs on every open and IF NOT EXISTS skips tables already there, so a column added here
// does not reach an existing file. No foreign keys link the tables, which is why delete_account
// has to name each one. The key (account_id, path) of folders is also what the upsert in
// save_folder_state conflicts on.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, provider TEXT NOT NULL, address TEXT NOT NULL, "
    "interval_secs INTEGER NOT NULL, last_sync_at INTEGER, status TEXT NOT NULL, sync_since TEXT);\n"
    "CREATE TABLE IF NOT EXISTS account_folders (account_id TEXT NOT NULL, folder_id TEXT NOT NULL, "
    "PRIMARY KEY (account_id, folder_id));\n"
    "CREATE TABLE IF NOT EXISTS folders (account_id TEXT NOT NULL, path TEXT NOT NULL, uid_validity INTEGER, "
    "highest_uid INTEGER NOT NULL DEFAULT 0, backfill_uid INTEGER, delta_cursor TEXT, "
    "PRIMARY KEY (account_id, path));\n"
    "CREATE TABLE IF NOT EXISTS messages (account_id TEXT NOT NULL, provider_message_id TEXT NOT NULL, "
    "folder TEXT NOT NULL, message_id TEXT, sender TEXT NOT NULL, recipients TEXT NOT NULL, sent_at TEXT, "
    "subject TEXT NOT NULL, body_text TEXT NOT NULL, body_html TEXT, raw BLOB NOT NULL, in_reply_to TEXT, "
    "references_header TEXT, vanished INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (account_id, provider_message_id));\n"
    "CREATE TABLE IF NOT EXISTS attachments (account_id TEXT NOT NULL, provider_message_id TEXT NOT NULL, "
    "ordinal INTEGER NOT NULL, filename TEXT NOT NULL, mime_type TEXT NOT NULL, disposition TEXT, content_id TEXT, "
    "sha256 TEXT NOT NULL, bytes BLOB NOT NULL, PRIMARY KEY (account_id, provider_message_id, ordinal));\n"
    "CREATE TABLE IF NOT EXISTS classifications (account_id TEXT NOT NULL, content_key TEXT NOT NULL, "
    "snapshot_key TEXT NOT NULL, result_json TEXT NOT NULL, PRIMARY KEY (account_id, content_key));\n"
    "CREATE TABLE IF NOT EXISTS ingested (account_id TEXT NOT NULL, provider_message_id TEXT NOT NULL, "
    "PRIMARY KEY (account_id, provider_message_id));\n"
    "CREATE TABLE IF NOT EXISTS suggestions (account_id TEXT NOT NULL, provider_message_id TEXT NOT NULL, "
    "case_id TEXT NOT NULL, reason TEXT NOT NULL, PRIMARY KEY (account_id, provider_message_id, case_id));\n";

std::int64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which is reported as 0.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

base::Result<Connection> open(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::err(ec.message());
  }
  EMAIL_TRY(create_private(path));
  EMAIL_TRY_ASSIGN(Connection db, Connection::open(path, kOpenFlags, kBusyTimeoutMs));
  EMAIL_TRY(db.exec(kSchema));  // on failure `db` closes as it goes out of scope
  EMAIL_TRY(add_folder_id_column(db));
  EMAIL_TRY(add_vanished_index(db));
  if (::chmod(path.c_str(), 0600) != 0) return base::err(base::os_error_text(errno));
  return db;
}

base::Result<std::vector<AccountRow>> list_accounts(Connection& db) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("SELECT id, provider, address, interval_secs, last_sync_at, status, "
                                         "sync_since FROM accounts ORDER BY address"));
  std::vector<AccountRow> rows;
  // Each step moves to the next row, so a row is read out completely before the next step. With no
  // accounts the first step ends the loop and the result is an empty list.
  while (true) {
    EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    EMAIL_TRY_ASSIGN(AccountRow row, read_account(stmt));
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<std::optional<AccountRow>> find_account(Connection& db, const std::string& id) {
  EMAIL_TRY_ASSIGN(auto rows, list_accounts(db));
  for (AccountRow& row : rows) {
    if (row.id == id) return std::optional<AccountRow>(std::move(row));
  }
  return std::optional<AccountRow>();
}

// last_sync_at is not in the column list, so it stays NULL until set_status is called with touch.
// An id that is already stored fails on the primary key rather than replacing the account.
base::Result<void> insert_account(Connection& db, const std::string& id, const std::string& provider,
                                       const std::string& address, const std::optional<std::string>& sync_since) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("INSERT INTO accounts (id, provider, address, interval_secs, status, "
                                         "sync_since) VALUES (?1, ?2, ?3, 300, 'ok', ?4)"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(provider)));
  EMAIL_TRY(stmt.bind_text(3, std::string_view(address)));
  EMAIL_TRY(stmt.bind_text(4, sync_since));
  return stmt.run();
}

// Provider, interval, status and last sync time keep their values. An unknown id matches no row,
// which SQLite does not treat as an error.
base::Result<void> update_mailbox(Connection& db, const std::string& id, const std::string& address,
                                       const std::optional<std::string>& sync_since) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("UPDATE accounts SET address = ?1, sync_since = ?2 WHERE id = ?3"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(address)));
  EMAIL_TRY(stmt.bind_text(2, sync_since));
  EMAIL_TRY(stmt.bind_text(3, std::string_view(id)));
  return stmt.run();
}

// Zero and negative values are stored as given, so limits on the interval belong to the caller.
base::Result<void> set_interval(Connection& db, const std::string& id, std::int64_t seconds) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("UPDATE accounts SET interval_secs = ?1 WHERE id = ?2"));
  EMAIL_TRY(stmt.bind_int64(1, seconds));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(id)));
  return stmt.run();
}

base::Result<void> set_status(Connection& db, const std::string& id, const std::string& status, bool touch) {
  // Without touch, last_sync_at keeps its earlier time. The stamp is in milliseconds while
  // interval_secs is in seconds, so comparing them needs a factor of 1000: an interval of 300 is
  // 300000 in stamp units.
  if (touch) {
    EMAIL_TRY_ASSIGN(auto stmt, db.prepare("UPDATE accounts SET status = ?1, last_sync_at = ?2 WHERE id = ?3"));
    EMAIL_TRY(stmt.bind_text(1, std::string_view(status)));
    EMAIL_TRY(stmt.bind_int64(2, now_millis()));
    EMAIL_TRY(stmt.bind_text(3, std::string_view(id)));
    return stmt.run();
  }
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("UPDATE accounts SET status = ?1 WHERE id = ?2"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(status)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(id)));
  return stmt.run();
}

// The accounts row goes last, so if an earlier statement fails the account is still listed and the
// deletion can be repeated; deleting rows that are already gone is no error. A new table keyed by
// account needs its own statement here.
base::Result<void> delete_account(Connection& db, const std::string& id) {
  static constexpr const char* kStatements[] = {
      "DELETE FROM ingested WHERE account_id = ?1",        "DELETE FROM suggestions WHERE account_id = ?1",
      "DELETE FROM classifications WHERE account_id = ?1", "DELETE FROM attachments WHERE account_id = ?1",
      "DELETE FROM messages WHERE account_id = ?1",        "DELETE FROM folders WHERE account_id = ?1",
      "DELETE FROM account_folders WHERE account_id = ?1", "DELETE FROM accounts WHERE id = ?1",
  };
  for (const char* sql : kStatements) EMAIL_TRY(run_with_id(db, sql, id));
  return {};
}

// An account without chosen folders, or an unknown one, gives an empty list rather than an error.
base::Result<std::vector<std::string>> list_account_folders(Connection& db, const std::string& account_id) {
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("SELECT folder_id FROM account_folders WHERE account_id = ?1 ORDER BY folder_id"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  std::vector<std::string> ids;
  while (true) {
    EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    EMAIL_TRY_ASSIGN(std::string id, stmt.text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

// The delete comes first so that ids kept from the old choice do not collide with their own rows.
// An empty list therefore just clears the choice. The ids must be distinct: a second "A" in the
// list breaks the primary key (account_id, folder_id) and ends the call with an error.
base::Result<void> replace_account_folders(Connection& db, const std::string& account_id,
                                                const std::vector<std::string>& folder_ids) {
  EMAIL_TRY(run_with_id(db, "DELETE FROM account_folders WHERE account_id = ?1", account_id));
  for (const std::string& folder_id : folder_ids) {
    EMAIL_TRY_ASSIGN(auto stmt, db.prepare("INSERT INTO account_folders (account_id, folder_id) VALUES (?1, ?2)"));
    EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
    EMAIL_TRY(stmt.bind_text(2, std::string_view(folder_id)));
    EMAIL_TRY(stmt.run());
  }
  return {};
}

base::Result<FolderState> folder_state(Connection& db, const std::string& account_id, const std::string& path) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("SELECT uid_validity, highest_uid, backfill_uid, delta_cursor FROM folders "
                                         "WHERE account_id = ?1 AND path = ?2"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(path)));
  // One step is enough, because the primary key allows at most one row per account and path.
  EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
  FolderState state;
  // A folder never saved is not an error: the caller gets highest_uid 0 and no validity, backfill
  // or delta value.
  if (!has_row) return state;
  EMAIL_TRY_ASSIGN(state.uid_validity, stmt.opt_int64(0));
  EMAIL_TRY_ASSIGN(state.highest_uid, stmt.int64(1));
  EMAIL_TRY_ASSIGN(state.backfill_uid, stmt.opt_int64(2));
  EMAIL_TRY_ASSIGN(state.delta_cursor, stmt.opt_text(3));
  return state;
}

// All four cursor columns are overwritten, not merged, so a caller changing one of them should
// start from what folder_state returned. Nothing keeps highest_uid from going down: with 90
// stored, saving 120 gives 120 and saving 50 gives 50. In the SQL, excluded stands for the row
// that could not be inserted.
base::Result<void> save_folder_state(Connection& db, const std::string& account_id, const std::string& path,
                                          const FolderState& state) {
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("INSERT INTO folders (account_id, path, uid_validity, highest_uid, backfill_uid, "
                              "delta_cursor) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(account_id, path) DO UPDATE "
                              "SET uid_validity = excluded.uid_validity, highest_uid = excluded.highest_uid, "
                              "backfill_uid = excluded.backfill_uid, delta_cursor = excluded.delta_cursor"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(path)));
  EMAIL_TRY(stmt.bind_int64(3, state.uid_validity));
  EMAIL_TRY(stmt.bind_int64(4, state.highest_uid));
  EMAIL_TRY(stmt.bind_int64(5, state.backfill_uid));
  EMAIL_TRY(stmt.bind_text(6, state.delta_cursor));
  return stmt.run();
}

// Only the cursors go; the choice in account_folders and the stored messages stay. Afterwards
// folder_state gives the default for each of the account's paths, just as for a folder that was
// never saved.
base::Result<void> clear_folder_cursors(Connection& db, const std::string& account_id) {
  return run_with_id(db, "DELETE FROM folders WHERE account_id = ?1", account_id);
}

}  // namespace email::cache
