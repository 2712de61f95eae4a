// The default group on a fresh database, with the clock at 2026-12-15 12:00 local time.
#include "attendance_groups/bootstrap.h"

#include <gtest/gtest.h>

#include "attendance_groups/store.h"
#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_groups {
namespace {

// Fixture for the bootstrap on emptied tables. Tests call bootstrap_attendance_groups themselves,
// some after adding rows, and then read the result through load_attendance_groups or single-value
// SQL.
class Bootstrap : public ::testing::Test {
 protected:
  Bootstrap() : clock_(1797307200000), scoped_(clock_) {}
  void SetUp() override {
    auto c = db::open_database(dir_.file("b.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Clearing these tables gives a known start whatever opening the database put into them.
    // Without it the counts and the choice of plan below could depend on existing rows.
    ASSERT_TRUE(conn_->exec_script("DELETE FROM attendance_groups; DELETE FROM attendance_group_history; "
                                   "DELETE FROM attendance_wb_versions; DELETE FROM attendance_calendar;"));
  }
  // A NULL comes back as "<null>" and a failed query as its error text, so either one appears in
  // the failed comparison instead of stopping the test.
  std::string one(const std::string& sql) {
    auto v = conn_->query_value<std::optional<std::string>>(sql);
    return v ? v->value_or("<null>") : v.error().message;
  }
  test::FakeClock clock_;
  ScopedClock scoped_;
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(Bootstrap, CreatesTheDefaultGroupWithItsShiftAndPlanOnce) {
  ASSERT_TRUE(bootstrap_attendance_groups(*conn_));
  auto groups = load_attendance_groups(*conn_);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  const AttendanceGroup& g = (*groups)[0];
  EXPECT_EQ(g.name, "全公司預設考勤組");
  EXPECT_TRUE(g.is_default);
  EXPECT_EQ(g.scope_mode, "all");
  EXPECT_FALSE(g.punch_mobile);
  EXPECT_EQ(one("SELECT name FROM attendance_wb_versions WHERE kind='shift'"), "標準日班");
  // Joining name and id in one value checks that the group points at this very plan row, not
  // merely at one with the right name.
  EXPECT_EQ(one("SELECT name||':'||id FROM attendance_wb_versions WHERE kind='plan'"),
            "標準週休二日:" + std::to_string(g.plan_version_id));
  // The first version of a plan founds its family, so both numbers are the same.
  EXPECT_EQ(g.plan_family, g.plan_version_id);
  // With no closed month, history starts on the first day of the month before the clock's:
  // 2026-12-15 gives 2026-11-01. group_concat would also show a second row if there were one.
  EXPECT_EQ(one("SELECT group_concat(effective_from) FROM attendance_group_history"), "2026-11-01");
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='attendance_groups_migrated_v1'"), "1");
  // December: this year's and next year's holidays.
  EXPECT_EQ(one("SELECT COUNT(DISTINCT substr(date,1,4)) FROM attendance_calendar WHERE kind='holiday'"), "2");
  auto shift = one("SELECT payload FROM attendance_wb_versions WHERE kind='shift'");
  EXPECT_NE(shift.find("\"breaks\":[{\"start\":720,\"end\":780}]"), std::string::npos) << shift;

  // A second run must add nothing: still one group, and two versions, the shift and the plan.
  ASSERT_TRUE(bootstrap_attendance_groups(*conn_));
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_groups"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_wb_versions"), "2");
}

// November is closed here, so history has to start on 2026-12-01 rather than on the 2026-11-01 of
// the test above. Plan 9 has the higher id but is archived, so the group must take plan 7.
TEST_F(Bootstrap, HistoryStartsAfterTheNewestClosedMonthAndReusesALivePlan) {
  ASSERT_TRUE(conn_->exec_script(
      "INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
      "VALUES('2026-11',1,'closed','{}','x',1);"
      "INSERT INTO attendance_wb_versions(id,family,kind,name,payload,created_by) VALUES"
      "(7,7,'plan','舊方案','{}',1),(9,9,'plan','封存方案','{}',1);"
      "UPDATE attendance_wb_versions SET archived_at='2026-01-01' WHERE id=9"));
  ASSERT_TRUE(bootstrap_attendance_groups(*conn_));
  EXPECT_EQ(one("SELECT effective_from FROM attendance_group_history"), "2026-12-01");
  EXPECT_EQ(one("SELECT plan_family||'/'||plan_version_id FROM attendance_groups"), "7/7");
  // The default shift is only needed for building a new plan. With plan 7 reused, none may be
  // created.
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_wb_versions WHERE kind='shift'"), "0");
}

}  // namespace
}  // namespace veko::attendance_groups
