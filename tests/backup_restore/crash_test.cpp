// A restore and a reset killed with SIGKILL in the middle of the copy over the
// live database: after a restart the database is intact and unchanged, and the
// guard point taken before the copy is on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "backup/restore_point.h"
#include "backup_restore/restore.h"
#include "db/open.h"
#include "support/crash_child.h"
#include "support/temp_dir.h"

namespace veko::backup_restore {
namespace {

namespace fs = std::filesystem;

// Runs in the child process only: the restore ("restore") or reset ("reset")
// until the fault point kills it.
TEST(RestoreChild, RunUntilKilled) {
  const char* db = std::getenv("VEKO_RESTORE_CHILD_DB");
  const char* action = std::getenv("VEKO_RESTORE_CHILD_ACTION");
  if (!db || !action) GTEST_SKIP() << "child process of the restore crash tests only";
  test::arm_crash_child();
  auto conn = db::open_database(db);
  if (!conn) std::_Exit(5);
  if (std::string_view(action) == "reset")
    (void)reset_installation(*conn, "清空", 1);
  else
    (void)restore_from_point(*conn, std::atoll(action), 1);
  std::_Exit(4);
}

class RestoreCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(db_path);
    ASSERT_TRUE(c);
    // Enough pages that the copy takes more than one step.
    ASSERT_TRUE(c->exec_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
                               "INSERT INTO users(user_no,name) SELECT i, printf('person %05d', i) FROM n"));
  }

  test::ProcessResult run_child(const std::string& action) {
    return test::run_crash_child("RestoreChild.RunUntilKilled", "database_copy_step",
                                 {{"VEKO_RESTORE_CHILD_DB", db_path}, {"VEKO_RESTORE_CHILD_ACTION", action}});
  }

  void expect_intact_and_unchanged(const std::string& what) {
    auto c = db::open_database(db_path);
    ASSERT_TRUE(c) << what << ": " << c.error().message;
    EXPECT_EQ(*c->query_value<std::string>("PRAGMA integrity_check"), "ok") << what;
    EXPECT_EQ(*c->query_value<std::int64_t>("SELECT COUNT(*) FROM users"), 3500) << what;
    auto guard = c->query_optional<std::string>(
        "SELECT path FROM migration_backups WHERE kind='restore_guard' ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(guard && *guard) << what;
    EXPECT_TRUE(fs::is_regular_file(**guard)) << what;
  }

  test::TempDir dir;
  std::string db_path = dir.file("veko.sqlite");
};

TEST_F(RestoreCrash, KilledAmidTheRestoreCopy) {
  std::int64_t point = 0;
  {
    auto c = db::open_database(db_path);
    auto id = backup::create_restore_point(*c, "點一", "import_before");
    ASSERT_TRUE(id) << id.error().message;
    point = *id;
    ASSERT_TRUE(c->exec_script("WITH RECURSIVE n(i) AS (SELECT 3001 UNION ALL SELECT i+1 FROM n WHERE i<3500) "
                               "INSERT INTO users(user_no,name) SELECT i, 'later' FROM n"));
  }
  auto child = run_child(fmt::format("{}", point));
  ASSERT_EQ(child.status, -1) << "child was not killed: " << child.err;
  expect_intact_and_unchanged("restore");
}

TEST_F(RestoreCrash, KilledAmidTheResetCopy) {
  {
    auto c = db::open_database(db_path);
    ASSERT_TRUE(c->exec_script("WITH RECURSIVE n(i) AS (SELECT 3001 UNION ALL SELECT i+1 FROM n WHERE i<3500) "
                               "INSERT INTO users(user_no,name) SELECT i, 'later' FROM n"));
  }
  auto child = run_child("reset");
  ASSERT_EQ(child.status, -1) << "child was not killed: " << child.err;
  expect_intact_and_unchanged("reset");
}

}  // namespace
}  // namespace veko::backup_restore
