/*
 * Checks that several connections can be pinned to one state of the database and released
 * together. Three connections share one file: two readers that get pinned, and a writer that adds
 * users or holds the write lock around the pin. Isolation is judged by counting users on each
 * connection, and a leftover read by asking whether the connection is back in autocommit mode. A
 * pin that fails has to leave the readers as they were.
 */
#include "db/read_snapshots.h"

#include <gtest/gtest.h>

#include <optional>

#include "db/open.h"
#include "db/pool.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

class ReadSnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* c : {&a_, &b_, &writer_}) {
      auto opened = open_database(path_);
      ASSERT_TRUE(opened) << opened.error().message;
      c->emplace(std::move(*opened));
    }
    add_user(1);
  }
  void add_user(int user_no) {
    ASSERT_TRUE(writer_->execute("INSERT INTO users(user_no,name) VALUES(?1,'x')", user_no));
  }
  static std::int64_t users(Connection& c) { return *c.query_value<std::int64_t>("SELECT COUNT(*) FROM users"); }

  // Declared before the connections, so those are closed before the directory object is destroyed;
  // path_ also needs it first.
  test::TempDir dir_;
  std::string path_ = dir_.file("s.db");
  std::optional<Connection> a_, b_, writer_;
};

TEST_F(ReadSnapshotsTest, PinnedConnectionsKeepTheStateOfTheWindow) {
  {
    // The inner scope is the lifetime of the pin. When it ends both reads end with it, which is
    // why the later counts include user 2.
    auto pinned = ReadSnapshots::pin(path_, {&*a_, &*b_});
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_EQ(users(*a_), 1);
    add_user(2);  // commits while the snapshots are held
    EXPECT_EQ(users(*a_), 1);
    EXPECT_EQ(users(*b_), 1);
    EXPECT_EQ(users(*writer_), 2);
    EXPECT_FALSE(a_->is_autocommit());
  }
  EXPECT_TRUE(a_->is_autocommit());
  EXPECT_TRUE(b_->is_autocommit());
  EXPECT_EQ(users(*a_), 2);
  EXPECT_EQ(users(*b_), 2);
}

TEST_F(ReadSnapshotsTest, AHeldWriteLockFailsThePinAndLeavesNoReadBehind) {
  // BEGIN IMMEDIATE takes the write lock without changing a row, so the pin fails on the lock
  // alone.
  ASSERT_TRUE(writer_->exec_script("BEGIN IMMEDIATE"));
  auto pinned = ReadSnapshots::pin(path_, {&*a_, &*b_});
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(a_->is_autocommit());
  EXPECT_TRUE(b_->is_autocommit());
  ASSERT_TRUE(writer_->exec_script("ROLLBACK"));
  // The pooled connection that tried the lock waits as usual again.
  auto pooled = checkout_connection(path_);
  ASSERT_TRUE(pooled) << pooled.error().message;
  EXPECT_EQ(*pooled->get().query_value<std::int64_t>("PRAGMA busy_timeout"), 10000);
}

TEST_F(ReadSnapshotsTest, RefusesAConnectionAlreadyInATransaction) {
  // A plain BEGIN takes no lock yet but already turns autocommit off. a_ stands earlier in the
  // list and must still end up without an open read.
  ASSERT_TRUE(b_->exec_script("BEGIN"));
  auto pinned = ReadSnapshots::pin(path_, {&*a_, &*b_});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().message, "連線已在交易中，無法固定讀取狀態");
  EXPECT_TRUE(a_->is_autocommit());
  ASSERT_TRUE(b_->exec_script("ROLLBACK"));
}

}  // namespace
}  // namespace veko::db
