/*
 * Wraps SQLite's C interface in two move-only owners and turns its result codes into results
 * carrying an error text. A connection is opened and configured first, then prepares statements;
 * each statement has its parameters bound, is stepped, and has its columns read while a row is
 * ready. Statements borrow the connection's handle to fetch messages, so a message must be taken
 * before another call on that connection replaces it. Column readers look at the stored type
 * before touching the value, because SQLite would otherwise convert it.
 */
#include "platform/sqlite/sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <utility>

#include "base/utf8.h"

namespace platform::sqlite {
namespace {

/// SQLite's name for a fundamental column type.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// A pointer SQLite can copy zero bytes from: a null pointer would bind NULL instead.
constexpr char kEmpty[1] = {0};

}  // namespace

// ---- Connection ----

base::Result<Connection> Connection::open(const std::string& path, int flags, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open normally still yields a handle that holds the message and has to be closed; it
    // is null only when SQLite could not allocate one. The text is copied before the close frees
    // it.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return base::err(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    return base::err(std::move(message));
  }
  return Connection(db);
}

// The source is left with a null handle, which its destructor skips, so the connection is closed
// once.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // With statements still unfinalised, sqlite3_close_v2 defers the release until the last of them
  // is finalised, where sqlite3_close would refuse with SQLITE_BUSY.
  if (db_) sqlite3_close_v2(db_);
}

base::Result<void> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied and then given back through
    // sqlite3_free, which accepts null.
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return base::err(std::move(text));
  }
  return {};
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the length lets the view lack a terminating zero. The null last argument drops the
  // tail: for "SELECT 1; SELECT 2" only the first statement is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::err(sqlite3_errmsg(db_));
  }
  return Statement(db_, stmt);
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

base::Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return base::err(sqlite3_errmsg(db_));
  return {};
}

base::Result<void> Statement::bind_text(int index, std::string_view value) {
  const char* data = value.empty() ? kEmpty : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the text before returning, so unlike a blob the caller's
  // buffer may go away at once.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Result<void> Statement::bind_text(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  // The explicit view picks the other overload; a plain std::string converts to either parameter
  // type.
  return bind_text(index, std::string_view(*value));
}

base::Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

base::Result<void> Statement::bind_int64(int index, const std::optional<std::int64_t>& value) {
  if (!value) return bind_null(index);
  return bind_int64(index, *value);
}

base::Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  // An empty view may carry a null pointer, which sqlite3_bind_blob64 would bind as NULL.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  // SQLITE_STATIC: callers keep the bytes alive until the statement has run, which saves a copy
  // of every raw message and attachment.
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
}

base::Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

base::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::err(sqlite3_errmsg(db_));
}

base::Result<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r.ok()) return base::err(r.error());
    // A row that does turn up is discarded and stepping goes on.
    if (!*r) return {};
  }
}

std::string Statement::type_error(int column, int found, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  // Reading an integer in column 2, named "size", as text gives "invalid column type integer at
  // index 2 (size), expected text".
  return std::string("invalid column type ") + type_name(found) + " at index " + std::to_string(column) + " (" +
         (name ? name : "?") + "), expected " + expected;
}

base::Result<std::string> Statement::text(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return base::err(type_error(column, type, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is asked for after the pointer, since sqlite3_column_text may convert from UTF-16 and
  // change the byte count. Using it keeps embedded zero bytes.
  int size = sqlite3_column_bytes(stmt_, column);
  std::string value(data ? data : "", data ? static_cast<std::size_t>(size) : 0);
  // SQLite stores text without validating its encoding, so the check happens here.
  if (!base::is_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_, column);
    return base::err("invalid UTF-8 text at index " + std::to_string(column) + " (" + (name ? name : "?") + ")");
  }
  return value;
}

base::Result<std::optional<std::string>> Statement::opt_text(int column) const {
  // NULL is handled first because text() reports it as a type error; other non-text values still
  // fail there.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value.ok()) return base::err(value.error());
  return std::optional<std::string>(std::move(*value));
}

base::Result<std::int64_t> Statement::int64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  // A value stored as real is refused even when whole, such as 3.0.
  if (type != SQLITE_INTEGER) return base::err(type_error(column, type, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

base::Result<std::optional<std::int64_t>> Statement::opt_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto value = int64(column);
  if (!value.ok()) return base::err(value.error());
  return std::optional<std::int64_t>(*value);
}

base::Result<std::string> Statement::blob(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) return base::err(type_error(column, type, "blob"));
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob, so this is an empty value; a NULL column
  // was already refused above.
  if (!data || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace platform::sqlite
