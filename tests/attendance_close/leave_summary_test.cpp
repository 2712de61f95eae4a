// The month leave summary: minutes per request inside the month, estimates for
// requests without day rows, and the year to date by payroll category.
#include "attendance_close/leave_summary.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_close {
namespace {

// Each test gets its own database file holding users 3 and 5, then adds approved requests and,
// separately, their day rows. Leaving out the day rows is what makes the summary estimate a
// request. The directory is declared before the connection, so the connection is destroyed first
// and the file is closed before its directory goes away.
class LeaveSummary : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::optional<db::Connection> conn;
  void SetUp() override {
    auto c = db::open_database(dir.file("s.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    // An identity is ensured for user 3 but not for user 5, whose person_id is expected to be null
    // below.
    ASSERT_TRUE(conn->exec_script("INSERT INTO users(user_no,name) VALUES(3,'甲'),(5,'乙');"
                                  "INSERT INTO person_identity(user_no) SELECT 3 WHERE NOT EXISTS(SELECT 1 FROM "
                                  "person_identity WHERE user_no=3);"));
  }
  // The row is written as already approved and no day rows are derived from it, so a test must
  // call day() to give it exact units.
  void request(int id, int user, const std::string& type, const std::string& kind, const std::string& from,
               const std::string& to, const std::string& t1 = "", const std::string& t2 = "") {
    ASSERT_TRUE(conn->execute("INSERT INTO attendance_leave_requests(id,user_no,leave_type,duration_kind,start_date,"
                              "end_date,start_time,end_time,status,reason,requested_by) "
                              "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'approved','',1)",
                              id, user, type, kind, from, to, t1, t2));
  }
  // Units are fractions of a leave day; with the 480 minutes passed in these tests, 0.5 is 240
  // minutes.
  void day(int request, int user, const std::string& type, const std::string& date, double units) {
    ASSERT_TRUE(conn->execute("INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) "
                              "VALUES(?1,?2,?3,?4,?5)",
                              request, user, type, date, units));
  }
};

TEST_F(LeaveSummary, MinutesInsideTheMonthAndEstimates) {
  // The request starts in February, so its first day row is left out and the March rows give 240 +
  // 160 = 400 minutes.
  request(1, 3, "sick", "full_day", "2027-02-27", "2027-03-02");
  day(1, 3, "sick", "2027-02-27", 1);
  day(1, 3, "sick", "2027-03-01", 0.5);
  // 0.3333 * 480 is 159.98, which must be rounded to 160 and not cut to 159.
  day(1, 3, "sick", "2027-03-02", 0.3333);
  request(2, 3, "annual", "half_day", "2027-03-05", "2027-03-05");
  request(3, 5, "personal", "hours", "2027-03-06", "2027-03-06", "14:00", "16:30");
  // The end lies before the start, so the hours cannot be used and the estimate falls back to a
  // full day of 480 minutes.
  request(4, 5, "personal", "hours", "2027-03-07", "2027-03-07", "16:00", "14:00");
  // Without day rows the estimate counts calendar dates inside the month: March 1 to 3 gives 3 *
  // 480, and February 28 is not counted.
  request(5, 5, "other", "full_day", "2027-02-28", "2027-03-03");
  request(6, 5, "pet", "full_day", "2027-03-10", "2027-03-10");  // its type is gone
  request(7, 3, "sick", "full_day", "2027-02-25", "2027-03-01");
  day(7, 3, "sick", "2027-02-25", 1);  // overlaps by dates, no day inside
  auto s = close_leave_summary(*conn, "2027-03", 480);
  ASSERT_TRUE(s) << s.error().message;
  const auto& r = (*s)["requests"];
  // Seven requests overlap the month by date but six are listed, because request 7 has day rows
  // and none of them falls in March.
  ASSERT_EQ(r.size(), 6u) << s->dump();
  // Comparing the dumped text also pins the exact set of members, so a new or missing key fails
  // here.
  EXPECT_EQ(r[0].dump(),
            R"({"days":[{"minutes":240,"work_date":"2027-03-01"},{"minutes":160,"work_date":"2027-03-02"}],)"
            R"("duration_kind":"full_day","end_date":"2027-03-02","estimated":false,"leave_type":"sick","minutes":400,)"
            R"("person_id":1,"request_id":1,"start_date":"2027-02-27","user_no":3})");
  // Half a day of 480 minutes, marked as estimated and with an empty day list.
  EXPECT_EQ(r[1]["minutes"], 240);
  EXPECT_EQ(r[1]["estimated"], true);
  EXPECT_TRUE(r[1]["days"].empty());
  EXPECT_EQ(r[2]["minutes"], 150);
  EXPECT_TRUE(r[2]["person_id"].is_null());
  EXPECT_EQ(r[3]["minutes"], 480);
  EXPECT_EQ(r[4]["minutes"], 3 * 480);
  EXPECT_EQ(r[5]["payroll_as"], "other");
  // The payroll_as member appears on the request whose leave type is gone, and not on one with a
  // known type.
  EXPECT_FALSE(r[0].contains("payroll_as"));
}

TEST_F(LeaveSummary, YearToDateByPayrollCategory) {
  // The custom type maps to the payroll category 'official', so its minutes must be summed under
  // that key and not under 'study'.
  ASSERT_TRUE(conn->exec_script("INSERT INTO attendance_leave_types(code,label,payroll_as) VALUES('study','進修','official')"));
  request(1, 3, "sick", "full_day", "2027-01-04", "2027-01-05");
  day(1, 3, "sick", "2027-01-04", 0.5);
  day(1, 3, "sick", "2027-01-05", 0.5);
  request(2, 3, "study", "full_day", "2027-02-01", "2027-02-01");
  day(2, 3, "study", "2027-02-01", 1);
  // The year to date runs from January 1 up to, but not including, the first day of the month
  // asked for. Two sick half days make 480, and one study day makes 480.
  auto s = close_leave_summary(*conn, "2027-03", 480).value();
  EXPECT_EQ(s["year_to_date"].dump(), R"([{"minutes":{"official":480,"sick":480},"person_id":1,"user_no":3}])");
  EXPECT_EQ(s["year_to_date_from"], "2027-01-01");
  EXPECT_EQ(s["year_to_date_before"], "2027-03-01");
  // For January that range is empty, so both bounds are the same date and the January sick days do
  // not count.
  auto jan = close_leave_summary(*conn, "2027-01", 480).value();
  EXPECT_TRUE(jan["year_to_date"].empty());
  EXPECT_EQ(jan["year_to_date_from"], jan["year_to_date_before"]);
  EXPECT_EQ(close_leave_summary(*conn, "2027/03", 480).error().message, "月份格式無效，請使用 YYYY-MM");
}

// The hour carries the sign and the minutes are added as they stand: -1:30 is -60 + 30 = -30.
// Nothing is limited to a real clock, so 25:99 is 1500 + 99 = 1599. A colon with digits after it
// is required.
TEST(ClockMinutes, SignedHalvesWithoutRangeCheck) {
  EXPECT_EQ(parse_clock_minutes("8:30"), 510);
  EXPECT_EQ(parse_clock_minutes("-1:30"), -30);
  EXPECT_EQ(parse_clock_minutes("25:99"), 1599);
  EXPECT_FALSE(parse_clock_minutes("0830"));
  EXPECT_FALSE(parse_clock_minutes("8:"));
}

}  // namespace
}  // namespace veko::attendance_close
