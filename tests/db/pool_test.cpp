/*
 * Checks out connections, marks them, gives them back and checks out again, to see which ones the
 * pool keeps and which it closes. A PooledConnection goes back to the pool, or is closed, when it
 * is destroyed, so the inner blocks decide when that happens. Reuse is ruled out after a forget,
 * with a transaction still open, for in-memory databases and after take. The last test covers
 * WorkerConnection, a slot that keeps its connection from one call to the next.
 */
#include "db/pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "db/open.h"
#include "raw_db.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

using test::raw_exec;
using test::value_of;

// A TEMP table lives only on its own connection, so it tells a reused connection
// from a freshly opened one.
void mark(Connection& c) {
  ASSERT_TRUE(c.exec_script("CREATE TEMP TABLE pool_mark(x)"));
}
bool is_marked(Connection& c) {
  return value_of<std::int64_t>(
             c, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name='pool_mark'") == 1;
}

PooledConnection checkout_ok(const std::string& path) {
  auto p = checkout_connection(path);
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return std::move(*p);
}

TEST(Pool, PoolablePaths) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {":memory:", false},
      {"file::memory:?cache=shared", false},
      {"/data/veko.sqlite", true},
      {"file:veko.sqlite?mode=rwc", true},
      {"memory.db", true},
  };
  for (const auto& [path, poolable] : cases) EXPECT_EQ(is_poolable_path(path), poolable) << path;
}

TEST(Pool, KeepsAtMostEightIdleConnections) {
  test::TempDir dir;
  const auto path = dir.file("nine.db");
  {
    // The nine are held together, so no checkout can reuse another's connection. When the vector
    // goes, eight stay idle in the pool and one is closed.
    std::vector<PooledConnection> held;
    for (int i = 0; i < 9; ++i) {
      held.push_back(checkout_ok(path));
      mark(held.back().get());
    }
  }
  // Holding these as well stops one idle connection from being handed out and counted again and
  // again.
  std::vector<PooledConnection> again;
  int reused = 0;
  for (int i = 0; i < 9; ++i) {
    again.push_back(checkout_ok(path));
    reused += is_marked(again.back().get());
  }
  EXPECT_EQ(reused, 8);
}

TEST(Pool, ConnectionLeftInATransactionIsNotPooled) {
  test::TempDir dir;
  const auto path = dir.file("tx.db");
  {
    PooledConnection p = checkout_ok(path);
    mark(p.get());
    ASSERT_TRUE(p->exec_script("BEGIN IMMEDIATE; INSERT INTO app_settings VALUES('half','done')"));
  }
  PooledConnection p = checkout_ok(path);
  EXPECT_FALSE(is_marked(p.get()));
  // Closing the abandoned connection rolled its write back.
  EXPECT_EQ(value_of<std::int64_t>(p.get(), "SELECT COUNT(*) FROM app_settings WHERE key='half'"),
            0);
}

TEST(Pool, ForgottenPathStartsOver) {
  test::TempDir dir;
  const auto path = dir.file("forget.db");
  {
    PooledConnection first = checkout_ok(path);
    mark(first.get());
    ASSERT_TRUE(first->execute(
        "UPDATE app_settings SET value='stale' WHERE key='schema_migration_fingerprint'"));
    forget_database_caches(path);
  }  // dropped after the forget: closed, not pooled
  PooledConnection p = checkout_ok(path);
  EXPECT_FALSE(is_marked(p.get()));
  // The checkout ran the first-time open, which found the stale fingerprint.
  EXPECT_EQ(value_of<std::string>(
                p.get(), "SELECT value FROM app_settings WHERE key='schema_migration_fingerprint'"),
            schema_fingerprint());
}

// Fault: a connection checked out before a forget went back to the idle stack once the
// path was migrated again, so a later checkout got a connection to the replaced file.
TEST(Pool, ConnectionFromBeforeAForgetNeverReturns) {
  test::TempDir dir;
  const auto path = dir.file("replaced.db");
  {
    PooledConnection before = checkout_ok(path);
    mark(before.get());
    forget_database_caches(path);
    // This open makes the path count as migrated once more. Locals are destroyed in reverse order,
    // so before is released last, and if the pool took it back, the next checkout would find it on
    // top of the idle stack.
    PooledConnection after = checkout_ok(path);  // migrates the path again
    EXPECT_FALSE(is_marked(after.get()));
  }
  for (int i = 0; i < 2; ++i) {
    PooledConnection p = checkout_ok(path);
    EXPECT_FALSE(is_marked(p.get()));
  }
}

TEST(Pool, MemoryDatabaseIsNeverPooled) {
  for (int i = 0; i < 2; ++i) {
    // Pooling an in-memory database would hand its content to the next user, so each checkout must
    // give a new one with the full schema.
    PooledConnection p = checkout_ok(":memory:");
    EXPECT_FALSE(is_marked(p.get()));
    EXPECT_EQ(value_of<std::int64_t>(p.get(), "PRAGMA user_version"), 7);
    mark(p.get());
  }
}

TEST(Pool, OlderFileBehindTheProcessIsMigratedAgain) {
  test::TempDir dir;
  const auto path = dir.file("older.db");
  checkout_ok(path);
  forget_pool_path(path);  // no idle connection: the next checkout opens one
  raw_exec(path, "PRAGMA user_version=6");
  PooledConnection p = checkout_ok(path);
  EXPECT_EQ(value_of<std::int64_t>(p.get(), "PRAGMA user_version"), 7);
}

TEST(Pool, TakenConnectionLeavesThePool) {
  test::TempDir dir;
  const auto path = dir.file("take.db");
  {
    PooledConnection p = checkout_ok(path);
    mark(p.get());
    // take hands over the connection itself, mark included, so it closes with mine at the end of
    // the block and does not go back.
    Connection mine = p.take();
    EXPECT_TRUE(is_marked(mine));
  }
  PooledConnection p = checkout_ok(path);
  EXPECT_FALSE(is_marked(p.get()));
  // The statement runs in a child process, so p still owns its connection in this one.
  EXPECT_DEATH(
      {
        Connection c = p.take();
        p.get();
      },
      "pooled connection already taken");
}

TEST(Pool, WorkerReopensAfterForgetOrOpenTransaction) {
  test::TempDir dir;
  const auto path = dir.file("worker.db");
  WorkerConnection slot(path);
  auto conn = worker_connection(slot);
  ASSERT_TRUE(conn);
  mark(**conn);
  // Asking again through the same slot gives the same connection as long as nothing has ruled it
  // out.
  conn = worker_connection(slot);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(is_marked(**conn));

  forget_database_caches(path);
  conn = worker_connection(slot);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(is_marked(**conn));

  mark(**conn);
  ASSERT_TRUE((*conn)->exec_script("BEGIN"));
  // A transaction left open would leak into the worker's next task, so the slot drops that
  // connection and opens another in autocommit mode.
  conn = worker_connection(slot);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(is_marked(**conn));
  EXPECT_TRUE((*conn)->is_autocommit());
}

}  // namespace
}  // namespace veko::db
