// The leave ledger, the statutory entitlement and the quota check of requests.
#include "attendance_requests/leave_balances.h"

#include <gtest/gtest.h>

#include "attendance_requests/leave_requests.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::requests {
namespace {

// Checks how days taken, yearly balances and statutory entitlement combine into the quota that a
// new request must fit. The helpers write balances, requests and day rows straight into a fresh
// database, and the tests read them back through the ledger functions. User 1 is the plain case,
// while user 2 has a retired identity 5 and a current identity 6. Rows must be written before
// usage or quota_check is called, since both read the tables at that moment.
class LeaveLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir.file("l.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    sql("INSERT INTO users(user_no,name) VALUES(1,'王小明'),(2,'李小華');"
        "INSERT INTO person_identity(id,user_no,retired_at) VALUES(1,1,NULL),(5,2,'2024-12-31'),(6,2,NULL);");
  }
  void sql(const std::string& text) {
    auto r = conn->exec_script(text);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Entitled and carried days are separate columns that add up to the quota. The person is given
  // apart from the user number so that a row can belong to a retired identity.
  void balance(int year, std::string type, double entitled, double carry, std::int64_t user_no = 1,
               std::int64_t person = 1) {
    ASSERT_TRUE(conn->execute("INSERT INTO attendance_leave_balances(user_no,year,leave_type,entitled_days,carry_days,"
                              "updated_by,person_id) VALUES(?1,?2,?3,?4,?5,1,?6)",
                              user_no, year, type, entitled, carry, person));
  }
  // One request of `units` days on `date` with its day row.
  void taken(std::string type, std::string date, double units, std::string status) {
    ASSERT_TRUE(conn->execute("INSERT INTO attendance_leave_requests(id,user_no,person_id,start_date,end_date,leave_type,"
                              "reason,status,requested_by) VALUES(?1,1,1,?2,?2,?3,'事',?4,1)",
                              ++next_id, date, type, status));
    // Uses the id that the insert above has just advanced. The units may exceed one for a single
    // date, because the tests depend on the sum of units and not on the number of dates.
    ASSERT_TRUE(conn->execute("INSERT INTO attendance_leave_days(request_id,user_no,person_id,leave_type,work_date,units) "
                              "VALUES(?1,1,1,?2,?3,?4)",
                              next_id, type, date, units));
  }
  // The request id in exclude is left out of the count, so that a request being decided is not
  // weighed against itself.
  LeaveUsage usage(std::string_view type, std::optional<std::int64_t> exclude = {}) {
    auto r = counted_leave_usage(*conn, 1, 2025, type, exclude, 0, 1);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : LeaveUsage{};
  }
  // Turns a pass into an empty text and a refusal into its message, so one comparison covers both.
  std::string quota_check(std::string_view type, double days, int rule = 0, int start_month = 1, int year = 2025) {
    auto r = check_leave_quota(*conn, 1, year, type, std::nullopt, days, rule, start_month);
    return r ? "" : r.error().message;
  }
  test::TempDir dir;
  // Empty until SetUp has opened the file. Declared after dir, so the connection is destroyed
  // first.
  std::optional<db::Connection> conn;
  std::int64_t next_id = 0;
};

// 10 entitled plus 2 carried, less 3 approved and 1.5 pending, leaves 7.5. The three closed
// requests and the one dated 2024 must not change that.
TEST_F(LeaveLedger, RemainingCountsApprovedAndPendingOnly) {
  balance(2025, "personal", 10, 2);
  taken("personal", "2025-02-03", 3, "approved");
  taken("personal", "2025-02-04", 1.5, "pending");
  for (const char* gone : {"withdrawn", "rejected", "cancelled"}) taken("personal", "2025-02-05", 1, gone);
  taken("personal", "2024-12-31", 1, "approved");
  auto quota = leave_quota(*conn, 1, 2025, "personal", 0);
  ASSERT_TRUE(quota && quota->limited);
  const auto u = usage("personal");
  EXPECT_DOUBLE_EQ(quota->entitled_days + quota->carry_days - u.used_days - u.pending_days, 7.5);
  EXPECT_DOUBLE_EQ(usage("personal", 2).pending_days, 0);  // the request being decided counts nowhere
}

// Approved days use up the three free days first. With 4 approved and 1 pending, one day of each
// spills over to sick leave; with 2 and 2, only one pending day does; with 2 and 1, none.
TEST_F(LeaveLedger, MenstrualDaysBeyondThreeCountAsSick) {
  struct Case {
    double approved, pending, extra_used, extra_pending;
  } cases[] = {{4, 1, 1, 1}, {2, 2, 0, 1}, {2, 1, 0, 0}};
  for (const auto& c : cases) {
    // Only the day rows go. The requests of the previous case stay but no longer count, as they
    // have no days.
    ASSERT_TRUE(conn->execute("DELETE FROM attendance_leave_days"));
    taken("menstrual", "2025-03-03", c.approved, "approved");
    taken("menstrual", "2025-04-03", c.pending, "pending");
    const auto u = usage("sick");
    EXPECT_DOUBLE_EQ(u.used_days, c.extra_used) << c.approved << "+" << c.pending;
    EXPECT_DOUBLE_EQ(u.pending_days, c.extra_pending) << c.approved << "+" << c.pending;
  }
}

TEST_F(LeaveLedger, QuotaWithoutABalanceRow) {
  // Without a balance row, rule 1 limits annual leave to 0 days, while rule 0 sets no limit.
  auto civil = leave_quota(*conn, 1, 2025, "annual", 1);
  ASSERT_TRUE(civil);
  EXPECT_TRUE(civil->limited);
  EXPECT_DOUBLE_EQ(civil->entitled_days, 0);
  EXPECT_FALSE(leave_quota(*conn, 1, 2025, "annual", 0)->limited);
  // A type with a fixed yearly quota falls back to its default of 5 days when no row exists.
  sql("UPDATE attendance_leave_types SET quota_mode='fixed_annual',default_annual_days=5 WHERE code='personal';");
  auto fixed = leave_quota(*conn, 1, 2025, "personal", 0);
  EXPECT_TRUE(fixed->limited);
  EXPECT_DOUBLE_EQ(fixed->entitled_days, 5);
}

TEST_F(LeaveLedger, ARetiredIdentityKeepsItsRow) {
  // The row belongs to identity 5, which is retired, so user 2 must not inherit it. The star
  // unwraps the result; false then means that no row was found.
  balance(2025, "annual", 9, 0, 2, 5);
  EXPECT_FALSE(*leave_balance_row(*conn, 2, 2025, "annual"));
  balance(2025, "personal", 4, 0, 1, 1);
  EXPECT_TRUE(*leave_balance_row(*conn, 1, 2025, "personal"));
}

TEST_F(LeaveLedger, QuotaCheckMessages) {
  balance(2025, "annual", 3.5, 0);
  taken("annual", "2025-02-03", 2, "approved");
  // 3.5 less 2 taken leaves 1.5, so 2 days are refused and exactly 1.5 pass.
  EXPECT_EQ(quota_check("annual", 2), "2025 年特休額度不足：剩餘 1.50 日，本次需要 2.00 日");
  EXPECT_EQ(quota_check("annual", 1.5), "");
  ASSERT_TRUE(conn->execute("UPDATE attendance_leave_balances SET entitled_days=4"));
  EXPECT_EQ(quota_check("annual", 2), "");
  // Rule 2 refuses annual leave outright, although 2 days are left.
  EXPECT_EQ(quota_check("annual", 1, 2), "此考勤組不適用特休，請改請其他假別");
  // Leave year 2026 under a civil rule from August has no balance row.
  EXPECT_EQ(quota_check("annual", 1, 1, 8, 2026),
            "2026 學年度（2026/08/01～2027/07/31）特休額度不足：剩餘 0.00 日，本次需要 1.00 日");
  EXPECT_EQ(quota_check("personal", 30), "");  // not limited
}

// 2.5 days plus 1 is 3.5, half a day over three, which the 0.5 sick balance just covers. With 3
// days taken a full day spills over and the refusal names sick leave, not the type asked for.
TEST_F(LeaveLedger, MenstrualBeyondTheYearChecksSick) {
  balance(2025, "sick", 0.5, 0);
  taken("menstrual", "2025-03-03", 2.5, "approved");
  EXPECT_EQ(quota_check("menstrual", 1), "");  // 0.5 day falls on sick leave
  ASSERT_TRUE(conn->execute("UPDATE attendance_leave_days SET units=3"));
  EXPECT_EQ(quota_check("menstrual", 1), "2025 年病假額度不足：剩餘 0.50 日，本次需要 1.00 日");
}

// For the hire date 2024-07-01, the anniversary system adds 3 days at six months and 7 at one
// year, both reached in 2025, giving 10. The calendar system spreads each grant over its period:
// all of the 3, plus 7 × 184/365, gives 6.53. The 1990 case shows the cap of 30, the 2026 case a
// hire after the year.
TEST(AnnualEntitlement, StatutoryDaysUnderBothSystems) {
  struct Case {
    const char* hire;
    int year;
    double anniversary, calendar;
  } cases[] = {
      {"2024-07-01", 2025, 10, 6.53}, {"2025-03-15", 2025, 3, 1.79}, {"2024-08-31", 2025, 10, 5.36},
      {"2014-06-01", 2025, 17, 16.59}, {"2015-01-01", 2025, 16, 16}, {"1990-01-01", 2025, 30, 30},
      {"2026-01-01", 2025, 0, 0},
  };
  for (const auto& c : cases) {
    auto hire = parse_ymd(c.hire);
    ASSERT_TRUE(hire);
    EXPECT_DOUBLE_EQ(annual_leave_days_anniversary(*hire, c.year), c.anniversary) << c.hire;
    // The tolerance covers only floating-point noise, so the function itself must round to two
    // decimals; an unrounded 6.5288 would fail.
    EXPECT_NEAR(annual_leave_days_calendar(*hire, c.year), c.calendar, 1e-9) << c.hire;
  }
  // Six months after 31 August would be 31 February, so the step moves back to the last day of
  // that month.
  EXPECT_EQ(service_step_date(*parse_ymd("2024-08-31"), 0), parse_ymd("2025-02-28"));
}

}  // namespace
}  // namespace veko::requests
