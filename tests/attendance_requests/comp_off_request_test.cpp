// The whole check of a compensatory-leave request: grant batches from the
// first grant's date on, the yearly comp_off quota before it and for people
// without grants; and the short labels of a leave's span.
#include <gtest/gtest.h>

#include "attendance_requests/leave_requests.h"
#include "request_db.h"

namespace veko::requests {
namespace {

// Checks whether a compensatory leave is covered, either by dated grants counted in minutes or by
// a yearly quota counted in days. Tests seed the balances, grants and earlier leaves, and check()
// then gives the refusal text, which is empty when the leave is accepted. The last two tests cover
// the short label of a leave, first from plain values and then with the type's name read from the
// database.
class CompOffRequest : public test::RequestDb {
 protected:
  std::string check(std::vector<std::pair<std::string, double>> days, std::optional<std::int64_t> exclude = {}) {
    return test::refusal_of(check_comp_off_request(conn, 1, exclude, days));
  }
  // Writes a request together with its single day, because the units are kept on the day row.
  void comp_leave(int id, const char* date, double units, const char* status) {
    ASSERT_TRUE(conn.execute("INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,"
                             "reason,status,requested_by) VALUES(?1,1,1,'comp_off',?2,?2,'補休',?3,101)",
                             id, date, status));
    ASSERT_TRUE(conn.execute("INSERT INTO attendance_leave_days(request_id,user_no,person_id,leave_type,work_date,units) "
                             "VALUES(?1,1,1,'comp_off',?2,?3)",
                             id, date, units));
  }
};

TEST_F(CompOffRequest, WithoutGrantsTheYearlyQuotaCounts) {
  sql("INSERT INTO attendance_leave_balances(user_no,year,leave_type,entitled_days,carry_days,updated_by,person_id) "
      "VALUES(1,2026,'comp_off',1,0,190,1);");
  EXPECT_EQ(check({{"2026-03-12", 1}}), "");
  // The quota is 1 entitled day with nothing carried over, and the two days are summed before the
  // comparison: 2 is more than 1.
  EXPECT_EQ(check({{"2026-03-12", 1}, {"2026-03-13", 1}}), "2026 年補休額度不足：剩餘 1.00 日，本次需要 2.00 日");
  EXPECT_EQ(check({{"2026/03/12", 1}}), "日期格式請使用 YYYY-MM-DD");
}

TEST_F(CompOffRequest, GrantsAreSpentFromTheFirstGrantsDateOn) {
  sql("INSERT INTO attendance_leave_balances(user_no,year,leave_type,entitled_days,carry_days,updated_by,person_id) "
      "VALUES(1,2026,'comp_off',1,0,190,1);"
      "INSERT INTO attendance_comp_grants(id,person_id,kind,minutes,granted_on,expires_on,pay_class,on_expiry) VALUES"
      "(1,1,'grant',480,'2026-03-01','2026-12-31','weekday','pay'),"
      "(2,1,'grant',240,'2026-01-01','2026-02-28','weekday','pay');");
  // 02-27 is before the first grant row's date: the yearly balance of 1 day covers it.
  EXPECT_EQ(check({{"2026-02-27", 1}, {"2026-03-12", 1}}), "");
  EXPECT_EQ(check({{"2026-02-26", 1}, {"2026-02-27", 1}}), "2026 年補休額度不足：剩餘 1.00 日，本次需要 2.00 日");
  // One day is 480 minutes, so 1.5 days need 720. The batch of 480 is all that can be used, as the
  // one of 240 expired on 28 February.
  EXPECT_EQ(check({{"2026-03-12", 1.5}}), "可用補休不足（含部分補休已過期）：目前可用 8 小時");
  // A leave still under review already takes its share: half a day uses 240 of the 480 minutes,
  // which leaves 4 hours.
  comp_leave(7, "2026-03-11", 0.5, "pending");
  EXPECT_EQ(check({{"2026-03-12", 1}}), "可用補休不足（含部分補休已過期）：目前可用 4 小時");
  EXPECT_EQ(check({{"2026-03-12", 1}}, 7), "");  // the request's own days are left out
  // A day with 0 units needs nothing, so it passes even though the balance is too small for a full
  // day.
  EXPECT_EQ(check({{"2026-03-12", 0}}), "");
}

TEST(LeaveSpanLabel, ByDurationKind) {
  // Only "pm" gives the afternoon; an empty part reads as the morning. Hours without an end fall
  // back to the general wording, and an empty kind reads as a full day.
  const struct {
    const char *kind, *part, *start, *end, *label;
  } cases[] = {{"half_day", "pm", "", "", "病假 · 下午半日"}, {"half_day", "", "", "", "病假 · 上午半日"},
               {"hours", "", "09:00", "11:30", "病假 · 09:00–11:30"}, {"hours", "", "09:00", "", "病假 · 時數"},
               {"full_day", "am", "", "", "病假 · 整日"},           {"", "", "", "", "病假 · 整日"}};
  for (const auto& c : cases)
    EXPECT_EQ(format_leave_span_label("病假", c.kind, c.part, c.start, c.end), c.label) << c.kind << "/" << c.part;
}

TEST_F(CompOffRequest, LabelTakesTheTypesOwnName) {
  EXPECT_EQ(leave_request_label(conn, "sick", "half_day", "pm", "", ""), "病假 · 下午半日");
  sql("UPDATE attendance_leave_types SET label='看病假' WHERE code='sick';");
  // The name comes from the leave type's row at the time of the call, so a renamed type shows its
  // new label.
  EXPECT_EQ(leave_request_label(conn, "sick", "hours", "", "", ""), "看病假 · 時數");
}

}  // namespace
}  // namespace veko::requests
