// The SQLite wrapper on a real database file.

#include "platform/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

namespace {

using platform::sqlite::Connection;

// CREATE makes a missing database file but not a missing folder, which the open failure test
// relies on. NOMUTEX drops SQLite's own locking of the connection, so one connection must not be
// used by two threads at once.
constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name give each test its own folder. It is removed before it is
    // created, so files left by an aborted run with the same id cannot leak in.
    dir_ = std::filesystem::temp_directory_path() /
           ("quendra-sqlite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Connections are locals of the test body, so they are already gone when the folder is deleted.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Connection open() {
    auto c = Connection::open((dir_ / "t.sqlite").string(), kFlags, 5000);
    // ASSERT would not compile here, because it returns without a value and this method returns a
    // Connection.
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(*c);
  }
  std::filesystem::path dir_;
};

TEST_F(SqliteTest, ValuesRoundTripWithEmptyValuesKeptDistinctFromNull) {
  auto db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT NOT NULL, b BLOB NOT NULL, c INTEGER, d TEXT);").ok());
  auto ins = db.prepare("INSERT INTO t (a, b, c, d) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(ins.ok()) << ins.error();
  ASSERT_TRUE(ins->bind_text(1, std::string_view("")).ok());
  ASSERT_TRUE(ins->bind_blob(2, std::string_view("")).ok());
  ASSERT_TRUE(ins->bind_int64(3, std::optional<std::int64_t>(INT64_MIN)).ok());
  // An empty optional binds NULL, which column d allows because it has no NOT NULL constraint.
  ASSERT_TRUE(ins->bind_text(4, std::optional<std::string>()).ok());
  auto run = ins->run();
  ASSERT_TRUE(run.ok()) << run.error();  // empty text and empty blob are not NULL

  auto sel = db.prepare("SELECT a, b, c, d FROM t");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(*sel->text(0), "");
  EXPECT_EQ(*sel->blob(1), "");
  // The first star unwraps the result, the second the optional inside it.
  EXPECT_EQ(**sel->opt_int64(2), INT64_MIN);
  EXPECT_FALSE(sel->opt_text(3)->has_value());
  EXPECT_FALSE(*sel->step());
}

TEST_F(SqliteTest, WrongStoredTypeNamesColumnAndType) {
  auto db = open();
  // SQLite's column types are only preferences: 'abc' cannot be converted to an integer and stays
  // text, and a blob in a TEXT column stays a blob. That is how the stored types come to differ
  // from the declared ones.
  ASSERT_TRUE(db.exec("CREATE TABLE t (n INTEGER, s TEXT); INSERT INTO t VALUES ('abc', x'00ff');").ok());
  auto sel = db.prepare("SELECT n, s FROM t");
  ASSERT_TRUE(*sel->step());
  auto n = sel->int64(0);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "invalid column type text at index 0 (n), expected integer");
  auto s = sel->opt_text(1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "invalid column type blob at index 1 (s), expected text");
}

TEST_F(SqliteTest, InvalidUtf8TextIsRefused) {
  auto db = open();
  // The cast relabels the bytes 61 FF 62 as text without checking them, so the wrapper meets
  // invalid UTF-8 only when it reads the column.
  ASSERT_TRUE(db.exec("CREATE TABLE t (s TEXT); INSERT INTO t VALUES (CAST(x'61ff62' AS TEXT));").ok());
  auto sel = db.prepare("SELECT s FROM t");
  ASSERT_TRUE(*sel->step());
  auto s = sel->text(0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "invalid UTF-8 text at index 0 (s)");
}

TEST_F(SqliteTest, ErrorsAreSqliteMessages) {
  auto db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT PRIMARY KEY);").ok());
  auto bad = db.prepare("SELEC nothing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
  // The first round stores "x" and the second breaks the primary key, so the same statement is
  // seen both succeeding and failing.
  for (int i = 0; i < 2; ++i) {
    auto ins = db.prepare("INSERT INTO t (k) VALUES (?1)");
    ASSERT_TRUE(ins->bind_text(1, std::string_view("x")).ok());
    auto r = ins->run();
    if (i == 0) {
      ASSERT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "UNIQUE constraint failed: t.k");
    }
  }
  // u is created, t already exists from the start of the test, and v is never reached.
  auto batch = db.exec("CREATE TABLE u (a); CREATE TABLE t (k); CREATE TABLE v (a);");
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error(), "table t already exists");
  EXPECT_FALSE(db.prepare("SELECT * FROM v").ok());  // the batch stopped at the failing statement
}

TEST_F(SqliteTest, OpenFailureGivesMessageAndNoConnection) {
  auto c = Connection::open((dir_ / "missing-folder" / "x.sqlite").string(), kFlags, 5000);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "unable to open database file");
}

}  // namespace
