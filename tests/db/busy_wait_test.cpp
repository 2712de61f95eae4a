// Waiting for another connection's write lock, and the automatic checkpoint that
// the commit hook has to keep doing.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/busy_wait.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

TEST(BusyWait, WriterWaitsForTheHolderAndGivesUpAfterItsLimit) {
  test::TempDir dir;
  const std::string path = dir.file("b.sqlite");
  auto holder = open_database(path);
  auto waiter = open_database(path);
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(holder->exec_script("CREATE TABLE t(v INTEGER)"));

  // The holder commits while the waiter waits: the waiter gets the lock.
  {
    auto tx = Transaction::begin(*holder, TxMode::Immediate);
    ASSERT_TRUE(tx);
    std::thread commit_soon([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(holder->execute("INSERT INTO t(v) VALUES(1)"));
      ASSERT_TRUE(tx->commit());
    });
    EXPECT_TRUE(waiter->execute("INSERT INTO t(v) VALUES(2)"));
    commit_soon.join();
  }
  EXPECT_EQ(waiter->query_value<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1), 2);

  // A holder that keeps the lock: the waiter fails once its limit has passed.
  ASSERT_TRUE(install_busy_wait(*waiter, std::chrono::milliseconds(30)));
  auto kept = Transaction::begin(*holder, TxMode::Immediate);
  ASSERT_TRUE(kept);
  auto refused = waiter->execute("INSERT INTO t(v) VALUES(3)");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("locked"), std::string::npos) << refused.error().message;
  kept->rollback();
  EXPECT_TRUE(waiter->execute("INSERT INTO t(v) VALUES(3)"));
}

// The hook that wakes waiters replaces SQLite's own one, which checkpointed the
// log every 1000 pages; without that the log would grow without end.
TEST(BusyWait, LogIsStillCheckpointedEveryThousandPages) {
  test::TempDir dir;
  const std::string path = dir.file("c.sqlite");
  auto conn = open_database(path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec_script("CREATE TABLE t(v BLOB)"));
  const auto page = conn->query_value<std::int64_t>("PRAGMA page_size").value_or(4096);
  // Some 5000 pages in commits of about 8 pages each.
  for (int i = 0; i < 625; ++i) ASSERT_TRUE(conn->execute("INSERT INTO t(v) VALUES(zeroblob(?1))", 8 * page - 200));
  const auto wal = std::filesystem::file_size(path + "-wal");
  EXPECT_LT(wal, static_cast<std::uintmax_t>(1500 * (page + 24))) << wal;
}

}  // namespace
}  // namespace veko::db
