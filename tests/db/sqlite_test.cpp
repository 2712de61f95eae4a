/*
 * Exercises the SQLite wrapper: preparing and binding, the cache of prepared statements,
 * transactions and error codes. Statements are borrowed from a cache on the connection and go back
 * to it when their handle is destroyed, so many tests hinge on how long a handle lives. Bind
 * mistakes are not reported by the bind but by the later run or step. Most tests use a private
 * in-memory database; the one about locking needs a file that two connections can share.
 */
#include "db/sqlite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/temp_dir.h"

namespace veko::db {
namespace {

// Each open of ":memory:" creates a separate, empty database, so tests share no tables.
Connection open_memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(Sqlite, RefusesMoreThanOneStatement) {
  Connection c = open_memory();
  // The second statement is refused at prepare time, before anything has run. Blanks after the
  // final semicolon do not count as another statement.
  auto st = c.prepare("CREATE TABLE a(x); DROP TABLE a");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "SQL 只能包含一個陳述式");
  EXPECT_TRUE(c.prepare("SELECT 1;  ").has_value());
}

TEST(Sqlite, BoundTextIsNeverSql) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec_script("CREATE TABLE t(v TEXT)"));
  // Pasted into the SQL this text would close the literal and drop the table. Bound as a parameter
  // it has to come back unchanged, from a table that still exists.
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(c.execute("INSERT INTO t(v) VALUES(?1)", hostile));
  auto v = c.query_value<std::string>("SELECT v FROM t");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, hostile);
}

TEST(Sqlite, CachedStatementIsResetAndReused) {
  Connection c = open_memory();
  for (int i = 0; i < 3; ++i) {
    // The same text is used three times with a new value. SQLite refuses to bind to a statement
    // that has been stepped and not reset, so the second round would fail without the reset.
    auto v = c.query_value<std::int64_t>("SELECT ?1 + 1", i);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i + 1);
  }
  // The same text borrowed twice at once gets two independent statements.
  auto a = c.prepare("SELECT ?1");
  auto b = c.prepare("SELECT ?1");
  ASSERT_TRUE(a && b);
  a->bind_all(1);
  b->bind_all(2);
  // Both are stepped before either is read. If they shared one statement, the two reads could not
  // give 1 and 2.
  ASSERT_TRUE(a->step().value() && b->step().value());
  EXPECT_EQ(a->int64(0), 1);
  EXPECT_EQ(b->int64(0), 2);
}

// The unowned text must be stored as given and must not stay bound to the
// cached statement once the caller's buffer is gone.
TEST(Sqlite, UnownedTextIsStoredAndNotLeftBoundInTheCache) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec_script("CREATE TABLE t(k INTEGER, v TEXT)"));
  const char* sql = "INSERT INTO t(k,v) VALUES(?1,?2)";
  {
    // A heap buffer whose end can be controlled. It is declared before st, so the statement is
    // returned to the cache first and the text is freed after that.
    auto text = std::make_unique<std::string>(std::string(100000, 'a') + "\xe6\x9c\x88\xe7\xb5\x90");
    auto st = c.prepare(sql);
    ASSERT_TRUE(st);
    st->bind(1, 1).bind_unowned(2, *text);
    ASSERT_TRUE(st->run());
    auto v = c.query_value<std::string>("SELECT v FROM t WHERE k=1");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, *text);
  }
  auto again = c.prepare(sql);
  ASSERT_TRUE(again);
  // Binds only the first parameter. The error about parameter 2 shows that the cached statement no
  // longer holds the text of the previous use; a leftover binding would point into freed memory.
  again->bind(1, 2);
  auto r = again->run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SQL 參數 2 沒有綁定值");
}

TEST(Sqlite, CacheEvictsBeyondCapacityWithoutBreakingBorrowed) {
  Connection c = open_memory();
  c.set_statement_cache_capacity(2);
  // Borrowed for the whole test and not stepped until ten other texts have passed through a cache
  // of two. Eviction may drop idle entries but not this one.
  auto held = c.prepare("SELECT 100");
  ASSERT_TRUE(held);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.query_value<std::int64_t>(fmt::format("SELECT {}", i)));
  ASSERT_TRUE(held->step().value());
  EXPECT_EQ(held->int64(0), 100);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec_script("CREATE TABLE t(v INTEGER)"));
  {
    // Leaving the scope without a commit has to undo the insert and return the connection to
    // autocommit.
    auto tx = Transaction::begin(c, TxMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(1)"));
  }
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
  EXPECT_TRUE(c.is_autocommit());
  {
    auto tx = Transaction::begin(c, TxMode::Immediate);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(2)"));
    // After the commit the end of the scope must not roll anything back, so exactly the row with 2
    // remains.
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 1);
}

TEST(Sqlite, ErrorsCarryCodesCallersCanTellApart) {
  test::TempDir dir;
  const std::string path = dir.file("t.sqlite");
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  auto a = Connection::open(path, flags);
  auto b = Connection::open(path, flags);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec_script("CREATE TABLE t(k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(a->execute("INSERT INTO t VALUES('x')"));
  auto dup = a->execute("INSERT INTO t VALUES('x')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, kConstraint);

  // Immediate mode takes the write lock at the start, so the conflict shows in the second begin
  // itself and not at a later write.
  auto tx = Transaction::begin(*a, TxMode::Immediate);
  ASSERT_TRUE(tx);
  auto busy = Transaction::begin(*b, TxMode::Immediate);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, kBusy);
}

TEST(Sqlite, NullableColumns) {
  Connection c = open_memory();
  auto st = c.prepare("SELECT NULL, 'a', ?1");
  ASSERT_TRUE(st);
  // An empty optional is bound as NULL. It counts as a bound value and reads back as an empty
  // optional, like the literal NULL in column 0.
  st->bind_all(std::optional<std::int64_t>{});
  ASSERT_TRUE(st->step().value());
  EXPECT_FALSE(st->opt_text(0).has_value());
  EXPECT_EQ(st->opt_text(1), std::optional<std::string>("a"));
  EXPECT_FALSE(st->opt_int64(2).has_value());
}

// Fault: with every cached entry borrowed, inserting a third finalized the new
// statement and handed out a freed one.
TEST(SqliteFaults, CacheNeverEvictsTheStatementItIsInserting) {
  Connection c = open_memory();
  c.set_statement_cache_capacity(2);
  // a and b fill the capacity of two and both stay borrowed, so there is no idle entry to evict
  // when the third arrives.
  auto a = c.prepare("SELECT 1");
  auto b = c.prepare("SELECT ?1");
  auto third = c.prepare("SELECT 3");
  ASSERT_TRUE(a && b && third);
  // Walks SQLite's own list of the connection's statements and compares pointers only, so a
  // statement that was already finalized is never touched by the check.
  auto live = [&](sqlite3_stmt* st) {
    for (sqlite3_stmt* p = sqlite3_next_stmt(c.raw(), nullptr); p != nullptr; p = sqlite3_next_stmt(c.raw(), p))
      if (p == st) return true;
    return false;
  };
  ASSERT_TRUE(live(third->raw()));
  ASSERT_TRUE(third->step().value());
  EXPECT_EQ(third->int64(0), 3);
  b->bind_all(2);
  ASSERT_TRUE(a->step().value() && b->step().value());
  // Returning the third must not mark another borrowed entry idle.
  { auto gone = std::move(*third); }
  // b is still borrowed with the same text, so this must be a different statement. Sharing it
  // would let the 7 replace the 2 that b is reading, which the last lines check.
  auto again = c.prepare("SELECT ?1");
  ASSERT_TRUE(again);
  EXPECT_NE(again->raw(), b->raw());
  again->bind_all(7);
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->int64(0), 7);
  EXPECT_EQ(a->int64(0), 1);
  EXPECT_EQ(b->int64(0), 2);
}

// Fault: a wrong bind index or a missing argument ran the statement with NULL.
TEST(SqliteFaults, BindErrorsFailTheStatement) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec_script("CREATE TABLE t(a TEXT, b TEXT)"));
  struct Case {
    const char* what;
    std::function<Result<int>()> run;
    const char* message;
  } cases[] = {
      {"index beyond the parameters", [&] { return c.execute("INSERT INTO t VALUES(?1,?2)", "x", "y", "z"); },
       "SQL 參數 3 綁定失敗：column index out of range"},
      {"too few arguments", [&] { return c.execute("INSERT INTO t VALUES(?1,?2)", "x"); }, "SQL 參數 2 沒有綁定值"},
      {"no arguments", [&] { return c.execute("INSERT INTO t VALUES(?1,?2)"); }, "SQL 參數 1 沒有綁定值"},
  };
  // Each call has to fail with the number of the parameter at fault: the surplus third one, or the
  // first one left without a value.
  for (const auto& k : cases) {
    auto r = k.run();
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().message, k.message) << k.what;
  }
  // None of the failed calls may have inserted a row with NULL in place of the missing value.
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
  // A single bind at a wrong index fails too, and a full set still runs.
  auto st = c.prepare("SELECT ?1");
  ASSERT_TRUE(st);
  // The statement has only one parameter. The bind itself returns no error here; the failure is
  // kept and comes out at step.
  st->bind(2, std::int64_t{5});
  EXPECT_FALSE(st->step());
  // Passing an empty optional is a deliberate NULL and is accepted, unlike leaving the argument
  // out.
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES(?1,?2)", "x", std::optional<std::string>{}));
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM t WHERE a='x' AND b IS NULL").value(), 1);
}

}  // namespace
}  // namespace veko::db
