// Month matrix cell codes, and the fixed people list paged by 100 with every
// date on each line; the clock at 2025-03-05 12:00 local time.
#include "attendance_roster/month_matrix.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_roster {
namespace {

using Json = nlohmann::json;

// Pins which rule wins when several fit. On a past day a missing punch beats half a day of
// approved leave, and approved leave beats a plain attended day. A coming day shows approved
// leave, rest or no shift, and otherwise "future".
TEST(MonthCellCode, PastAndFutureRows) {
  // Each row holds only the fields its case needs, so fields that are left out must be read as
  // zero or none. A holiday with 0 observed minutes is "rest", and with 60 it is "ok".
  struct Case {
    const char* row;
    bool past;
    const char* code;
  } cases[] = {
      {R"({"status":"請假","leave_approved_units":1})", false, "leave"},
      {R"({"status":"尚未上班"})", false, "future"},
      {R"({"status":"休息日"})", false, "rest"},
      {R"({"status":"未排班"})", false, "unassigned"},
      {R"({"status":"缺下班卡","leave_approved_units":0.5})", true, "absent"},
      {R"({"status":"部分請假"})", true, "absent"},
      {R"({"status":"已打卡","leave_approved_units":0.5})", true, "leave"},
      {R"({"status":"已打卡","late_minutes":6})", true, "late"},
      {R"({"status":"未排班有打卡"})", true, "late"},
      {R"({"status":"休息日有打卡","overtime_approved_minutes":60,)"
       R"("overtime_approved_observed_overlap_minutes":30})", true, "ot"},
      {R"({"status":"已打卡","overtime_approved_minutes":30})", true, "ot"},
      {R"({"status":"","day_type":"holiday","observed_minutes":0})", true, "rest"},
      {R"({"status":"","day_type":"holiday","observed_minutes":60})", true, "ok"},
      {R"({"status":"未排班"})", true, "unassigned"},
      {R"({"status":"尚未上班"})", true, "future"},
      {R"({"status":"已打卡"})", true, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(month_cell_code(Json::parse(c.row), c.past), c.code) << c.row << c.past;
}

class MonthMatrix : public ::testing::Test {
 protected:
  // The clock is fixed before SetUp opens the database, and its scope is declared after it so that
  // it ends first.
  MonthMatrix() : clock_(1741147200000), scoped_(clock_) {}
  void SetUp() override {
    auto c = db::open_database(dir_.file("m.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Without groups nobody has a plan, which is why the days below are expected to be unassigned.
    ASSERT_TRUE(conn_->exec_script("DELETE FROM attendance_groups; DELETE FROM attendance_group_history;"));
  }
  // Parses the returned text; on an error it records a failure and returns a null value, so tests
  // that expect an error call month_matrix directly.
  Json matrix(const char* month, std::size_t page, const char* q = "") {
    auto r = month_matrix(*conn_, month, q, page);
    EXPECT_TRUE(r) << r.error().message;
    return r ? Json::parse(*r) : Json();
  }
  test::FakeClock clock_;
  ScopedClock scoped_;
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(MonthMatrix, SecondPageHoldsTheLastFiftyWithEveryDate) {
  // 150 people fill one page of 100 and half of a second, which therefore starts at user 101.
  for (int u = 1; u <= 150; ++u)
    ASSERT_TRUE(conn_->execute("INSERT INTO users(user_no,name) VALUES(?1,?2)", u, fmt::format("P{:03}", u)));
  ASSERT_TRUE(conn_->execute("INSERT INTO punches(user_no,date,time,source) VALUES(150,'2025-02-03','09:00','d')"));
  Json m = matrix("2025-02", 2);
  EXPECT_EQ(m["total"], 150);
  EXPECT_EQ(m["page"], 2);
  ASSERT_EQ(m["people"].size(), 50u);
  EXPECT_EQ(m["people"][0]["user_no"], 101);
  const Json& last = m["people"][49];
  EXPECT_EQ(last["user_no"], 150);
  // Each line carries all 28 days of February, also those without records. Index 2 is the 3rd, the
  // day of the only punch.
  ASSERT_EQ(last["days"].size(), 28u);
  EXPECT_EQ(last["days"][2]["code"], "late");  // unscheduled with punches
  EXPECT_EQ(last["days"][2]["first"], "09:00");
  EXPECT_EQ(last["days"][3]["code"], "unassigned");
  // A day with punches but no shift is coded "late", so it does not count as an ok day.
  EXPECT_EQ(last["summary"]["ok_days"], 0);
  EXPECT_EQ(m["days"][0]["weekday"], "六");  // 2025-02-01
  EXPECT_EQ(m["days"][0]["weekend"], true);
  // A page beyond the end falls back to the last one.
  EXPECT_EQ(matrix("2025-02", 9)["page"], 2);
  // The number must match exactly, so 17 and 70 are not found.
  Json one = matrix("2025-03", 1, "#7");
  ASSERT_EQ(one["people"].size(), 1u);
  // Index 4 is 5 March, the fixed today, which is not yet future; the 6th is the first day that
  // is.
  EXPECT_EQ(one["days"][4]["future"], false);
  EXPECT_EQ(one["days"][5]["future"], true);
  // 11 March lies ahead, yet without a shift the cell says unassigned, not future.
  EXPECT_EQ(one["people"][0]["days"][10]["code"], "unassigned");
  EXPECT_EQ(month_matrix(*conn_, "2025-3", "", 1).error().message, "月份格式無效，請使用 YYYY-MM");
}

}  // namespace
}  // namespace veko::attendance_roster
