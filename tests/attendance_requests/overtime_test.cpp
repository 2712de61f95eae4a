// Overtime requests: the input check, the caps and legal limits, filing in one
// transaction, withdrawal and the staff list.
#include "attendance_requests/overtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attendance_requests/in_transaction.h"
#include "attendance_requests/overtime_caps.h"
#include "attendance_requests/queue_inbox_overtime.h"
#include "attendance_requests/request_reviews.h"
#include "clock/datetime_text.h"
#include "request_db.h"

namespace veko::requests {
namespace {

// Checks overtime requests against a fresh temporary database whose clock stands at 2026-03-10
// 10:00. The check() helper runs the input check alone, while file() files for person 1 inside a
// transaction, so the tests can look at the request row, approval steps and audit entry it leaves.
// Caps and legal limits are read through cap_of() and legal(), which start from a new context on
// each call. Seeded overtime counts as approved unless a status is given, and a cap applies only
// after group() has stored a group carrying it.
class OvertimeTest : public test::RequestDb {
 protected:
  Result<ValidatedOvertime> check(const char* date, const char* start, const char* end, const char* reason = "月底結帳",
                                  std::optional<std::string_view> timing = {}, std::optional<std::string_view> pay = {},
                                  std::int64_t user = 1) {
    return validate_overtime_request(conn, user, date, start, end, reason, timing, pay, {});
  }
  // Person 1 files under account 101, with timing and pay type left unset. Running inside
  // in_transaction lets a failed filing be judged by what remains in the tables.
  Result<FiledOvertime> file(const char* date, const char* start, const char* end) {
    OvertimeFiling f{1, date, start, end, "月底結帳", {}, {}};
    return test::in_transaction(conn, [&] { return file_overtime_request(conn, f, 101); });
  }
  static attendance_groups::AttendanceGroup cap_group(std::string mode, std::int64_t minutes, std::string action) {
    attendance_groups::AttendanceGroup g;
    g.ot_cap_mode = std::move(mode);
    g.ot_cap_minutes = minutes;
    g.ot_cap_action = std::move(action);
    return g;
  }
  // The expectation covers two failures: an error, and a successful answer without a cap. Either
  // one yields a default cap, so the test goes on and later comparisons fail too instead of
  // dereferencing nothing. `extra` stands for minutes not yet stored as a request.
  OvertimeCap cap_of(const char* date, std::int64_t extra = 0) {
    OvertimeCapContext ctx;
    auto c = overtime_monthly_cap(ctx, conn, 1, date, extra);
    EXPECT_TRUE(c && *c) << date << (c ? "" : c.error().message);
    return c && *c ? **c : OvertimeCap{};
  }
  LegalOvertimeHours legal(const char* date) {
    OvertimeCapContext ctx;
    auto l = overtime_legal_limits(ctx, conn, 1, date);
    EXPECT_TRUE(l) << l.error().message;
    return l.value_or(LegalOvertimeHours{});
  }
  // `hours` of approved overtime in the month, as 10-hour days from the 1st and a remainder.
  void month_hours(const std::string& month, int hours, int extra_minutes = 0) {
    // 46 hours become four days of 08:00 to 18:00 on the 1st to the 4th, then 360 minutes on the
    // 5th, ending 14:00. The remainder must stay below 16 hours, or the end time would pass 23:59.
    int day = 1;
    for (; hours >= 10; hours -= 10) overtime(1, fmt::format("{}-{:02}", month, day++), "08:00", "18:00");
    const int rest = hours * 60 + extra_minutes;
    if (rest > 0) overtime(1, fmt::format("{}-{:02}", month, day), "08:00", fmt::format("{:02}:{:02}", 8 + rest / 60, rest % 60).c_str());
  }
};

// These are pure functions, so a plain TEST without the database is enough. Hours round to one
// decimal: 100 minutes is 1.67 and reads 1.7, 1 minute vanishes to 0, and 3 minutes, exactly 0.05,
// goes up to 0.1.
TEST(OvertimeFigures, HoursSpansMonthsAndQuotaText) {
  const struct {
    std::int64_t minutes;
    const char* text;
  } hours[] = {{480, "8"}, {450, "7.5"}, {100, "1.7"}, {1, "0"}, {3, "0.1"}};
  for (const auto& h : hours) EXPECT_EQ(format_hours_1dp(h.minutes), h.text) << h.minutes;

  // An end at or before the start falls on the next day, so 22:00 to 02:00 is 240 minutes and
  // equal times make a full 1440. A one-digit hour is accepted; a one-digit minute and hour 24
  // give no value.
  const struct {
    const char *start, *end;
    std::optional<std::int64_t> minutes;
  } spans[] = {{"22:00", "02:00", 240}, {"08:00", "20:00", 720}, {"09:00", "09:00", 1440},
               {"9:00", "10:00", 60},   {"18:00", "18:3", {}},   {"24:00", "01:00", {}}};
  for (const auto& s : spans) EXPECT_EQ(overtime_span_minutes(s.start, s.end), s.minutes) << s.start << "-" << s.end;

  // The 31st shows that only the month moves: one month on is February, not a date spilled over
  // into March.
  const auto jan = *parse_ymd("2026-01-31");
  EXPECT_EQ(shift_month_label(jan, -2), "2025-11");
  EXPECT_EQ(shift_month_label(jan, 1), "2026-02");
  EXPECT_EQ(shift_month_label(jan, 13), "2027-02");

  // The second cap is over by a single minute. Its text still says it is exceeded, but by 0 hours
  // because of the rounding, so only over_minutes in the summary carries the exact excess. In the
  // third, 21 workdays at 60 minutes give 1260, and 1350 used leaves 90 over.
  const struct {
    OvertimeCap cap;
    const char* text;
    std::int64_t over;
  } caps[] = {{{{}, "fixed", 600, 600, false}, "本月加班已 10／上限 10 小時", 0},
              {{{}, "fixed", 600, 601, false}, "本月加班已 10／上限 10 小時，超過 0 小時", 1},
              {{21, "per_workday", 1260, 1350, true}, "本月加班已 22.5／上限 21 小時（依班表 21 個上班日），超過 1.5 小時", 90}};
  for (const auto& c : caps) {
    EXPECT_EQ(overtime_quota_text(c.cap), c.text);
    const auto summary = overtime_quota_summary(c.cap);
    EXPECT_EQ(summary["over_minutes"], c.over) << c.text;
    EXPECT_EQ(summary["workdays"].is_null(), !c.cap.workdays) << c.text;
  }
}

TEST_F(OvertimeTest, InputRefusals) {
  close_month("2026-01");
  // This row runs past midnight, so it occupies the first hour of 2026-03-06 although its work
  // date is the 5th. The overlap cases below depend on that.
  overtime(1, "2026-03-05", "23:00", "01:00");
  overtime(1, "2026-03-12", "18:00", "20:00");
  // Each refused row breaks one rule, so the message shows which check answered. The limits are
  // tried from both sides: 08:00 to 20:01 is 721 minutes and refused, while 720 passes. Overlap
  // needs shared time: 19:59 collides with the row ending at 20:00, but starting at 20:00 sharp
  // does not, nor does 01:00 after the night row. The padded reason has only two characters once
  // its blanks are dropped.
  const struct {
    const char *date, *start, *end, *reason;
    std::optional<std::string_view> timing, pay;
    std::int64_t user;
    const char* refusal;
  } cases[] = {
      {"2026-3-01", "18:00", "20:00", "月底結帳", {}, {}, 1, "日期格式請使用 YYYY-MM-DD"},
      {"2026-01-20", "18:00", "20:00", "月底結帳", {}, {}, 1, "2026-01 已完成月結並鎖定；請由系統管理者重開後再更正資料"},
      {"2026-03-20", "24:00", "20:00", "月底結帳", {}, {}, 1, "加班開始時間格式無效"},
      {"2026-03-20", "18:00", "18:3", "月底結帳", {}, {}, 1, "加班結束時間格式無效"},
      {"2026-03-20", "09:00", "09:00", "月底結帳", {}, {}, 1, "加班開始與結束時間不可相同"},
      {"2026-03-20", "08:00", "20:01", "月底結帳", {}, {}, 1, "單次加班申請不得超過 12 小時；跨日或誤填請檢查時間"},
      {"2026-03-20", "18:00", "20:00", " 結帳  ", {}, {}, 1, "加班原因請填 3 至 300 個字"},
      {"2026-03-20", "18:00", "20:00", "月底結帳", {}, {}, 4, "找不到在職人員"},
      {"2026-03-20", "18:00", "20:00", "月底結帳", {}, "double", 1, "加班費類別無效"},
      {"2026-03-20", "18:00", "20:00", "月底結帳", "later", {}, 1, "事前／事後申請類別無效"},
      {"2026-03-06", "00:30", "02:00", "月底結帳", {}, {}, 1, "這個出勤日或相鄰出勤日已有加班時段重疊"},
      {"2026-03-05", "22:00", "23:30", "月底結帳", {}, {}, 1, "這個出勤日或相鄰出勤日已有加班時段重疊"},
      {"2026-03-12", "19:59", "21:00", "月底結帳", {}, {}, 1, "這個出勤日或相鄰出勤日已有加班時段重疊"},
      {"2026-03-12", "20:00", "22:00", "月底結帳", {}, {}, 1, ""},
      {"2026-03-06", "01:00", "03:00", "月底結帳", {}, {}, 1, ""},
      {"2026-03-20", "08:00", "20:00", "月底結帳", {}, "overnight", 2, ""},
  };
  for (const auto& c : cases) {
    auto r = check(c.date, c.start, c.end, c.reason, c.timing, c.pay, c.user);
    // A success has no refusal text, so one comparison serves both the refused and the accepted
    // rows.
    EXPECT_EQ(test::refusal_of(r), c.refusal) << c.date << " " << c.start << "-" << c.end;
  }
  // The upper bound of 300 characters is inclusive.
  auto long_reason = check("2026-03-20", "18:00", "20:00", std::string(300, 'x').c_str());
  EXPECT_TRUE(long_reason);
}

TEST_F(OvertimeTest, NormalisedFieldsAndDerivedTiming) {
  // The start lies before the clock's 10:00, so the timing is derived as retroactive. The
  // one-digit hour comes back padded, which keeps stored times uniform.
  auto later = check("2026-03-10", "9:01", "10:01");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->start_time, "09:01");
  EXPECT_EQ(later->minutes, 60);
  EXPECT_EQ(later->pay_type, "none");
  EXPECT_EQ(later->apply_timing, "retroactive");
  // The boundary is strict: a start at 10:01 is still ahead, while 10:00, equal to the current
  // time, already counts as retroactive.
  EXPECT_EQ(check("2026-03-10", "10:01", "12:00")->apply_timing, "advance");
  EXPECT_EQ(check("2026-03-10", "10:00", "12:00")->apply_timing, "retroactive");
  // A timing given by the caller wins over the derived one, which would be advance here.
  EXPECT_EQ(check("2026-03-10", "10:01", "12:00", "月底結帳", "retroactive")->apply_timing, "retroactive");
  auto night = check("2026-03-10", "22:00", "02:00");
  EXPECT_EQ(night->minutes, 240);
}

TEST_F(OvertimeTest, BlockCapRefusesWarnCapTellsTheExcess) {
  group(cap_group("monthly", 600, "block"));
  // Ten approved hours fill the 600-minute cap exactly, so the one hour filed next is what breaks
  // it.
  overtime(1, "2026-03-02", "08:00", "18:00");
  auto refused = file("2026-03-20", "18:00", "19:00");
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::refusal_of(refused), "超過加班上限：本月加班已 11／上限 10 小時，超過 1 小時");
  // The one row left is the seeded one; the refused request was not stored.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM attendance_overtime_requests"), "1\n");

  // group() adds a history row dated 2000-01-01 each time, so the blocking group has to go before
  // the warning one is stored for the same date.
  sql("DELETE FROM attendance_group_history;");
  group(cap_group("monthly", 600, "warn"));
  auto filed = file("2026-03-20", "18:00", "19:00");
  ASSERT_TRUE(filed) << filed.error().message;
  EXPECT_EQ(filed->msg, "加班申請已送出，等待管理者覆核（本月加班已 11／上限 10 小時，超過 1 小時）");
  ASSERT_TRUE(filed->ot_cap);
  // The new request is counted although it is still pending: 600 seeded minutes plus its own 60.
  EXPECT_EQ(filed->ot_cap->used_minutes, 660);
  EXPECT_EQ(filed->month_hours, 11);
  EXPECT_EQ(rows("SELECT status,requested_by,apply_timing FROM attendance_overtime_requests WHERE id=" +
                 std::to_string(filed->id)),
            "pending|101|advance\n");
  EXPECT_EQ(rows("SELECT COUNT(*)>0 FROM attendance_request_steps WHERE kind='overtime'"), "1\n");
  EXPECT_EQ(rows("SELECT target,outcome FROM auth_audit WHERE action='attendance_overtime_create'"),
            fmt::format("id={};user=1;date=2026-03-20|pending\n", filed->id));
}

TEST_F(OvertimeTest, AFaultAtTheApprovalStartLeavesNothing) {
  // The trigger makes the write of the approval steps fail. In SQLite, RAISE(ABORT) undoes only
  // the failing statement, so anything written earlier in the transaction disappears only if the
  // whole transaction is rolled back.
  sql("CREATE TEMP TRIGGER steps_fail BEFORE INSERT ON attendance_request_steps BEGIN SELECT RAISE(ABORT,'磁碟故障'); END;");
  auto r = file("2026-03-20", "18:00", "19:00");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("磁碟故障"), std::string::npos) << r.error().message;
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM attendance_overtime_requests),(SELECT COUNT(*) FROM "
                 "attendance_request_steps),(SELECT COUNT(*) FROM auth_audit WHERE action LIKE 'attendance_overtime%')"),
            "0|0|0\n");
}

TEST_F(OvertimeTest, LegalLimitsAndTheirWarnings) {
  month_hours("2026-02", 50);
  month_hours("2026-03", 50);
  month_hours("2026-04", 40);
  // April lies after the date asked about but still counts: 50 + 50 + 40 is 140, over 138. March
  // alone is also above 46, yet the three-month warning is the one shown.
  auto l = legal("2026-03-15");
  EXPECT_EQ(l.month_hours, 50);
  EXPECT_EQ(l.three_month_hours, 140);
  EXPECT_EQ(l.warning, "已超過連續 3 個月 138 小時法定加班上限（勞基法第 32 條）");

  sql("DELETE FROM attendance_overtime_requests;");
  month_hours("2026-03", 46);
  EXPECT_EQ(legal("2026-03-15").warning, "");
  // Exactly 46 hours gave no warning; one more minute does, although it would round away in the
  // displayed hours. Eight further hours then make 54 hours and 1 minute, just past the next
  // limit.
  overtime(1, "2026-03-28", "08:00", "08:01");
  EXPECT_EQ(legal("2026-03-15").warning, "已超過單月 46 小時原則上限（須經工會或勞資會議同意始得放寬至 54 小時）");
  overtime(1, "2026-03-29", "08:00", "16:00");
  EXPECT_EQ(legal("2026-03-15").warning, "已超過單月 54 小時法定加班上限（勞基法第 32 條）");

  // Switching compliance off silences the warning only; the hours are still added up.
  attendance_groups::AttendanceGroup quiet;
  quiet.compliance_enabled = false;
  group(quiet);
  auto q = legal("2026-03-15");
  EXPECT_GT(q.month_hours, 54);
  EXPECT_EQ(q.warning, "");
}

// The inbox and queue rows show the same figures filing answers with.
TEST_F(OvertimeTest, QueueRowFiguresAreTheLegalHoursAndTheCapWithoutExtraMinutes) {
  month_hours("2026-03", 50);
  auto none = overtime_row_figures(conn, 1, "2026-03-20");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->month_hours, 50);
  EXPECT_EQ(none->cap_warning, legal("2026-03-20").warning);
  EXPECT_FALSE(none->ot_cap);

  group(cap_group("monthly", 600, "warn"));
  auto capped = overtime_row_figures(conn, 1, "2026-03-20");
  ASSERT_TRUE(capped) << capped.error().message;
  ASSERT_TRUE(capped->ot_cap);
  EXPECT_EQ(*capped->ot_cap, overtime_quota_summary(cap_of("2026-03-20")));
  // 50 hours are 3000 minutes: stored overtime alone, with nothing added for the row being shown.
  EXPECT_EQ((*capped->ot_cap)["used_minutes"], 3000);
}

TEST_F(OvertimeTest, PerWorkdayCapCountsScheduledDays) {
  group(cap_group("per_workday", 60, "warn"));
  // March 2026: 22 weekdays scheduled as work, the weekends as rest.
  for (int d = 1; d <= 31; ++d) {
    const auto date = fmt::format("2026-03-{:02}", d);
    // Weekdays count from Monday as 0, so values below 5 are Monday to Friday.
    publish(1, date, weekday_of(*parse_ymd(date)) < 5 ? work_day(R"({"start":540,"end":1080})") : rest_day());
  }
  EXPECT_EQ(cap_of("2026-03-20").limit_minutes, 22 * 60);
  // Only the full day of annual leave lowers the count, from 22 to 21. The business trip and the
  // half day of sick leave leave their days counted as workdays.
  sql("INSERT INTO attendance_leave_requests(id,user_no,leave_type,start_date,end_date,reason,status,requested_by) "
      "VALUES(1,1,'annual','2026-03-02','2026-03-02','休假','approved',101),"
      "(2,1,'business_trip','2026-03-03','2026-03-03','出差','approved',101),"
      "(3,1,'sick','2026-03-04','2026-03-04','看診','approved',101);"
      "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES"
      "(1,1,'annual','2026-03-02',1),(2,1,'business_trip','2026-03-03',1),(3,1,'sick','2026-03-04',0.5);");
  // No overtime is stored, so the 30 used minutes are purely the extra ones passed in.
  auto cap = cap_of("2026-03-20", 30);
  EXPECT_EQ(cap.workdays, 21);
  EXPECT_EQ(cap.limit_minutes, 21 * 60);
  EXPECT_EQ(cap.used_minutes, 30);

  // Only days from the start of employment count: the 16th to 20th, the 23rd to 27th, the 30th and
  // the 31st make 12.
  sql("UPDATE users SET employment_start='2026-03-15' WHERE user_no=1;");
  EXPECT_EQ(cap_of("2026-03-20").workdays, 12);
  sql("UPDATE users SET employment_start='2026-04-01' WHERE user_no=1;");
  // With no employed day in the month the answer is a success without a cap, not a limit of zero.
  // cap_of() would report that as a failure, so the function is called directly.
  OvertimeCapContext ctx;
  auto none = overtime_monthly_cap(ctx, conn, 1, "2026-03-20", 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(OvertimeTest, ApplicantWithdrawsOnlyOwnPendingRequest) {
  auto filed = file("2026-03-20", "18:00", "19:00");
  ASSERT_TRUE(filed) << filed.error().message;
  // Ownership is tested against the person number in `own`, not against the acting account, which
  // is 102 in every call.
  auto withdraw = [&](std::optional<std::int64_t> own, std::int64_t id) {
    return test::in_transaction(conn, [&] { return withdraw_overtime_request(conn, id, 102, own); });
  };
  EXPECT_EQ(test::refusal_of(withdraw(2, filed->id)), "只能撤回自己的加班申請");
  EXPECT_EQ(test::refusal_of(withdraw(1, 99)), "找不到這張加班申請");
  ASSERT_TRUE(withdraw(1, filed->id));
  // A withdrawal has no status of its own: it is stored as rejected with this fixed note, and the
  // applicant's lists tell it from a real rejection by that.
  EXPECT_EQ(rows("SELECT status,reviewed_by,review_note FROM attendance_overtime_requests"), "rejected|102|申請人撤回\n");
  EXPECT_EQ(rows("SELECT DISTINCT status FROM attendance_request_steps WHERE kind='overtime'"), "cancelled\n");
  EXPECT_EQ(rows("SELECT target FROM auth_audit WHERE action='attendance_overtime_withdraw'"),
            fmt::format("id={};user=1\n", filed->id));
  EXPECT_EQ(test::refusal_of(withdraw(1, filed->id)), "只有待審中的加班申請可以撤回");
}

TEST_F(OvertimeTest, FinalReviewKeepsToOpenMonthsAndDecidesOnce) {
  auto filed = file("2026-03-20", "18:00", "19:00");
  ASSERT_TRUE(filed);
  // The month is closed only after filing, because the input check refuses dates in a closed
  // month.
  close_month("2026-03");
  EXPECT_EQ(test::refusal_of(review_overtime_request(conn, filed->id, "approved", "", 190)),
            "2026-03 已完成月結並鎖定；請由系統管理者重開後再更正資料");
  EXPECT_EQ(test::refusal_of(review_overtime_request(conn, filed->id, "rejected", "太", 190)),
            "退回申請請填寫至少 3 個字的原因");
  // Rejecting still works in the closed month, where approving was refused; it needs only a long
  // enough reason. The second attempt fails because the request is no longer pending.
  ASSERT_TRUE(review_overtime_request(conn, filed->id, "rejected", "不需要加班", 190));
  EXPECT_EQ(test::refusal_of(review_overtime_request(conn, filed->id, "rejected", "不需要加班", 190)),
            "申請已處理或不存在，請重新整理");
}

TEST_F(OvertimeTest, ListShowsFiguresPendingFirst) {
  group(cap_group("monthly", 600, "warn"));
  overtime(1, "2026-03-02", "22:00", "02:00");
  overtime(1, "2026-03-03", "18:00", "20:00", "rejected");
  auto filed = file("2026-03-04", "18:00", "19:00");
  ASSERT_TRUE(filed);
  overtime(1, "2026-05-10", "08:00", "18:00");  // outside the range, inside the preload
  auto text = list_overtime_requests(conn, "2026-03-01", "2026-03-31");
  ASSERT_TRUE(text) << text.error().message;
  const auto doc = nlohmann::json::parse(*text);
  ASSERT_EQ(doc["rows"].size(), 3u);
  const auto& pending = doc["rows"][0];
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["waiting"], "待考勤人員審核");
  // 240 minutes of the night row plus 60 pending; the rejected two hours do not count.
  EXPECT_EQ(pending["ot_cap"]["used_minutes"], 300);
  // Five hours in March plus the ten in May, which the list itself leaves out.
  EXPECT_EQ(pending["three_month_hours"], 15);
  const auto& night = doc["rows"][1];
  EXPECT_EQ(night["cross_midnight"], true);
  EXPECT_EQ(night["minutes"], 240);
  EXPECT_EQ(night["requester"], "staff");
  EXPECT_TRUE(night["waiting"].is_null());
  EXPECT_TRUE(doc["rows"][2]["ot_cap"].is_null());
  EXPECT_EQ(doc["rows"][2]["status"], "rejected");
}

}  // namespace
}  // namespace veko::requests
