#pragma once
// A small owner of SQLite connections and statements: errors are SQLite's own message texts, and
// reading a column checks the stored type instead of converting it silently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

class Statement;

/// One open database connection; closes it when destroyed.
class Connection {
 public:
  /// Opens the file with the sqlite3_open_v2 flags given, extended result codes on and the busy
  /// time-out given; SQLite's message on failure (nothing stays open then).
  static base::Result<Connection> open(const std::string& path, int flags, int busy_timeout_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Runs a batch of statements, stopping at the first that fails.
  base::Result<void> exec(const std::string& sql);
  /// Prepares one statement.
  base::Result<Statement> prepare(std::string_view sql);
  /// SQLite's message for the last failure on this connection.
  std::string last_error() const;
  /// The raw handle, for calls this wrapper does not cover.
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

/// One prepared statement; finalised when destroyed. Parameter and column indexes are as SQLite
/// numbers them: parameters from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  /// Binds a text (an empty text stays an empty text, never NULL).
  base::Result<void> bind_text(int index, std::string_view value);
  /// Binds a text, or NULL when absent.
  base::Result<void> bind_text(int index, const std::optional<std::string>& value);
  /// Binds a 64-bit integer.
  base::Result<void> bind_int64(int index, std::int64_t value);
  /// Binds a 64-bit integer, or NULL when absent.
  base::Result<void> bind_int64(int index, const std::optional<std::int64_t>& value);
  /// Binds bytes as a BLOB (no bytes give a zero-length BLOB, never NULL).
  base::Result<void> bind_blob(int index, std::string_view bytes);
  /// Binds NULL.
  base::Result<void> bind_null(int index);

  /// Steps once: true when a row is ready, false when the statement has finished.
  base::Result<bool> step();
  /// Steps until the statement has finished (for statements that yield no rows).
  base::Result<void> run();

  /// The column as text; an error unless it holds valid UTF-8 text.
  base::Result<std::string> text(int column) const;
  /// The column as text, absent when NULL.
  base::Result<std::optional<std::string>> opt_text(int column) const;
  /// The column as a 64-bit integer; an error unless it holds an integer.
  base::Result<std::int64_t> int64(int column) const;
  /// The column as a 64-bit integer, absent when NULL.
  base::Result<std::optional<std::int64_t>> opt_int64(int column) const;
  /// The column's bytes; an error unless it holds a BLOB.
  base::Result<std::string> blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  base::Result<void> check_bind(int rc) const;
  std::string type_error(int column, int found, const char* expected) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace platform::sqlite
