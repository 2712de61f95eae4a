// Punch corrections: the filing checks against shifts, overtime and the day
// cutoff, the per-day limits, the final decision and the staff list.
#include "attendance_requests/corrections.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attendance_requests/in_transaction.h"
#include "attendance_requests/overtime.h"
#include "attendance_requests/request_reviews.h"
#include "attendance_workbench/day_eval.h"
#include "clock/datetime_text.h"
#include "request_db.h"

namespace veko::requests {
namespace {

// Checks punch corrections from filing to the final decision. file() files a correction as account
// 101 inside a transaction, and refusal() turns the result into its message, or an empty text when
// it was accepted. Tests first publish a day plan or overtime, which sets the hours a punch may
// fall in, then file, and then approve, reject or withdraw. An approved correction stays in its
// own table and is joined with the device punches when the day is evaluated.
class CorrectionTest : public test::RequestDb {
 protected:
  // An empty punch date means the work date itself.
  Result<std::int64_t> file(const char* time, const char* kind = "in", const char* punch_date = "",
                            const char* work_date = "2026-03-05", std::int64_t user = 1, const char* reason = "忘記刷卡") {
    CorrectionFiling f{user, work_date, punch_date, time, kind, reason};
    return test::in_transaction(conn, [&] { return file_punch_correction(conn, f, 101); });
  }
  std::string refusal(const Result<std::int64_t>& r) { return test::refusal_of(r); }
};

TEST_F(CorrectionTest, PunchMustFitTheShiftOrAnOvertimeSpan) {
  // Plan times are minutes from midnight of the work date. 540 to 1080 with 60 minutes on either
  // side allows 08:00 to 19:00, both ends included.
  publish(1, "2026-03-05", work_day(R"({"start":540,"end":1080})"));  // 09:00-18:00, window 60
  // Times past 1440 lie on the next day: 1560 is 02:00, so the window runs to 03:00 and takes the
  // punch at 02:10 on 7 March.
  publish(1, "2026-03-06", work_day(R"({"start":1320,"end":1560})"));  // 22:00-02:00
  publish(1, "2026-03-07", rest_day());
  const char* outside_shift = "補登時間不在該日班次或加班的允許打卡範圍內";
  const char* outside_day = "補登時間不在該日或加班的允許打卡範圍內";
  // The punch date may be the work date or the day after, nothing else. A rest day has no shift to
  // measure against: its own calendar day is open up to 23:59, but 00:30 on the next day is
  // refused.
  const struct {
    const char *work_date, *punch_date, *time, *kind, *refusal;
  } cases[] = {
      {"2026-03-05", "", "07:59", "in", outside_shift},
      {"2026-03-05", "", "08:00", "in", ""},
      {"2026-03-05", "", "19:01", "out", outside_shift},
      {"2026-03-05", "2026-03-05", "19:00", "out", ""},
      {"2026-03-06", "2026-03-07", "02:10", "out", ""},
      {"2026-03-06", "2026-03-08", "02:10", "out", "補登日期只能是出勤日當天或隔日"},
      {"2026-03-06", "2026-03-05", "23:00", "out", "補登日期只能是出勤日當天或隔日"},
      {"2026-03-07", "", "23:59", "in", ""},
      {"2026-03-07", "2026-03-08", "00:30", "out", outside_day},
      {"2026-03-07", "", "9:5x", "in", "時間格式請使用 HH:MM"},
      {"2026-03-07", "", "09:00", "both", "請選擇上班卡或下班卡"},
      {"2026-3-07", "", "09:00", "out", "日期格式請使用 YYYY-MM-DD"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(file(c.time, c.kind, c.punch_date, c.work_date)), c.refusal)
      << c.work_date << " " << c.punch_date << " " << c.time;

  // An overtime span widens the day by an hour on both sides.
  publish(1, "2026-03-09", work_day(R"({"start":540,"end":1080})"));
  // Person 2 has the same shift without the overtime, which shows that the wider window belongs to
  // one person only.
  publish(2, "2026-03-09", work_day(R"({"start":540,"end":1080})"));
  // Overtime still under review counts too: it ends at 20:00, so 21:00 is allowed and 21:01 is
  // not.
  overtime(1, "2026-03-09", "18:00", "20:00", "pending");
  // The span passes midnight, so its end with the extra hour is 01:30 on 8 March, which opens the
  // next morning for this rest day.
  overtime(1, "2026-03-07", "23:00", "00:30");
  EXPECT_EQ(refusal(file("21:01", "out", "", "2026-03-09")), outside_shift);
  EXPECT_EQ(refusal(file("21:00", "out", "", "2026-03-09")), "");
  EXPECT_EQ(refusal(file("20:00", "out", "", "2026-03-09", 2)), outside_shift);  // another person's overtime
  EXPECT_EQ(refusal(file("01:30", "out", "2026-03-08", "2026-03-07")), "");
}

TEST_F(CorrectionTest, OvertimeAfterANightShiftMovesToTheNextMorning) {
  publish(1, "2026-03-05", work_day(R"({"start":1320,"end":1800})"));  // 22:00-06:00
  overtime(1, "2026-03-05", "06:00", "08:00");
  using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Without a shift the span stays at its clock times, 360 to 480.
  EXPECT_EQ(overtime_spans_of_day(conn, 1, "2026-03-05", std::nullopt).value(), (Spans{{360, 480}}));
  // The shift runs to 1800, which is 06:00 on the next day, so overtime from 06:00 to 08:00 can
  // only follow it. Adding 1440 gives 1800 to 1920.
  EXPECT_EQ(overtime_spans_of_day(conn, 1, "2026-03-05", std::pair{1320, 1800}).value(), (Spans{{1800, 1920}}));
  // Before a day shift the same hours are an early start on the work date, so nothing is added.
  EXPECT_EQ(overtime_spans_of_day(conn, 1, "2026-03-05", std::pair{540, 1080}).value(), (Spans{{360, 480}}));
  // The moved span ends at 1920, and 60 more minutes give 1980, which is 09:00 on 6 March.
  EXPECT_EQ(refusal(file("09:00", "out", "2026-03-06")), "");
  EXPECT_EQ(refusal(file("09:01", "in", "2026-03-06")), "補登時間不在該日班次或加班的允許打卡範圍內");
}

TEST_F(CorrectionTest, NoActivePersonOnlyTheCutoffCounts) {
  // With the identity retired, the day cutoff alone decides. 02:00 on 6 March still belongs to 5
  // March, while 05:00 does not; 03:59 on 5 March belongs to the day before, and 04:00 is the
  // first minute that fits.
  sql("UPDATE person_identity SET retired_at='2026-01-01' WHERE user_no=2;");
  const auto cutoff = "打卡時間不屬於出勤日 2026-03-05；換日規則為 03:59（含）以前歸前一日";
  EXPECT_EQ(refusal(file("02:00", "out", "2026-03-06", "2026-03-05", 2)), "");
  EXPECT_EQ(refusal(file("05:00", "out", "2026-03-06", "2026-03-05", 2)), cutoff);
  EXPECT_EQ(refusal(file("03:59", "in", "", "2026-03-05", 2)), cutoff);
  EXPECT_EQ(refusal(file("04:00", "in", "", "2026-03-05", 2)), "");
}

TEST_F(CorrectionTest, FilingRefusalsBeforeTheInsert) {
  close_month("2026-02");
  sql("INSERT INTO punches(user_no,date,time,source) VALUES(1,'2026-03-05','08:55','device');"
      "INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,reason,status,created_by) "
      "VALUES(1,'2026-03-06','2026-03-06','17:00','out','忘刷','approved',101);");
  EXPECT_EQ(refusal(file("08:00", "in", "", "2026-02-27")), "2026-02 已完成月結並鎖定；請由系統管理者重開後再更正資料");
  // The reason is measured in characters, not bytes: these two characters take six bytes in UTF-8
  // and are still too short.
  EXPECT_EQ(refusal(file("08:00", "in", "", "2026-03-05", 1, "忘了")), "補登原因請填 3 至 300 個字");
  EXPECT_EQ(refusal(file("08:00", "in", "", "2026-03-05", 4)), "找不到在職人員");
  EXPECT_EQ(refusal(file("08:55")), "這個時間已有原始打卡，不需要補登");
  EXPECT_EQ(refusal(file("17:00", "out", "", "2026-03-06")), "這筆補登已核准，不能重複申請");
  // Only the row inserted above is left, so none of the refused filings wrote anything.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM attendance_corrections"), "1\n");
}

TEST_F(CorrectionTest, SegmentsOfTheDayLimitCorrectionsOfOneKind) {
  publish(1, "2026-03-05", work_day(R"({"start":480,"end":720},{"start":780,"end":1020})"));
  EXPECT_EQ(*segment_count_of_day(conn, 1, "2026-03-05"), 2);
  // A day with no published plan counts as one segment.
  EXPECT_EQ(*segment_count_of_day(conn, 1, "2026-03-09"), 1);
  EXPECT_EQ(test::refusal_of(segment_count_of_day(conn, 1, "2026/03/05")), "日期格式請使用 YYYY-MM-DD");
  ASSERT_TRUE(file("08:00"));
  // An exact repeat gets its own message, although the second segment still has room for another
  // arrival.
  EXPECT_EQ(refusal(file("08:00")), "相同補登申請已存在");
  ASSERT_TRUE(file("13:00"));
  // Two segments allow two arrivals, and 08:00 and 13:00 have used them. Departures are counted
  // apart, so the one at 12:00 is still accepted.
  EXPECT_EQ(refusal(file("13:05")), "這個出勤日已有待覆核或已核准的上班卡補登");
  ASSERT_TRUE(file("12:00", "out"));
  // A day without an arrangement carries one correction of each kind.
  ASSERT_TRUE(file("09:00", "out", "", "2026-03-09"));
  EXPECT_EQ(refusal(file("10:00", "out", "", "2026-03-09")), "這個出勤日已有待覆核或已核准的下班卡補登");
  // Four filings succeeded, three on 5 March and one on 9 March; the refused ones leave no audit
  // row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM auth_audit WHERE action='attendance_correction_create'"), "4\n");
}

TEST_F(CorrectionTest, ApprovalWritesNoPunchAndTheDayCountsItOnce) {
  publish(1, "2026-03-05", work_day(R"({"start":540,"end":1080})"));
  sql("INSERT INTO punches(user_no,date,time,source) VALUES(1,'2026-03-05','18:05','device');");
  auto id = file("08:55");
  ASSERT_TRUE(id) << id.error().message;
  const auto punches = rows("SELECT user_no,date,time FROM punches ORDER BY rowid");
  ASSERT_TRUE(review_punch_correction(conn, *id, "approved", "", 190));
  EXPECT_EQ(rows("SELECT user_no,date,time FROM punches ORDER BY rowid"), punches);

  // Built after the approval, so that the evaluation can see the approved correction.
  auto ctx = attendance_workbench::new_eval_context(conn, *parse_ymd("2026-03-01"), *parse_ymd("2026-03-31"));
  auto day = attendance_workbench::evaluate_person_day(ctx, 1, "2026-03-05");
  ASSERT_TRUE(day && *day) << (day ? "no day" : day.error().message);
  // The device punch at 18:05 and the approved 08:55 make two. The result is a JSON value inside
  // an optional inside a Result, hence the double dereference.
  EXPECT_EQ((**day)["punch_count"], 2) << (**day).dump();
  EXPECT_EQ((**day)["first"], "08:55");
}

TEST_F(CorrectionTest, FinalApprovalRechecksPunchesAndTwins) {
  auto first = file("08:55");
  ASSERT_TRUE(first);
  // Rows the filing checks would refuse, left by older data.
  sql("INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,reason,created_by) VALUES"
      "(1,'2026-03-05','2026-03-05','09:10','in','又忘了',101);");
  EXPECT_EQ(test::refusal_of(review_punch_correction(conn, *first, "rejected", "不", 190)), "退回申請請填寫至少 3 個字的原因");
  sql("INSERT INTO punches(user_no,date,time,source) VALUES(1,'2026-03-05','08:55','device');");
  EXPECT_EQ(test::refusal_of(review_punch_correction(conn, *first, "approved", "", 190)),
            "卡機已收到相同時間的原始打卡，請退回這筆重複補登");
  // The refused approval leaves the request pending, so it can be approved once the device punch
  // is gone.
  EXPECT_EQ(rows("SELECT status FROM attendance_corrections WHERE id=" + std::to_string(*first)), "pending\n");
  sql("DELETE FROM punches;");
  ASSERT_TRUE(review_punch_correction(conn, *first, "approved", "", 190));
  sql("INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,reason,created_by) VALUES"
      "(1,'2026-03-05','2026-03-05','08:55','in','重複',102);");
  // The row at 08:55 repeats the approved time and gets the message for that; the one at 09:10
  // differs in time and is stopped by the limit on its kind.
  EXPECT_EQ(test::refusal_of(review_punch_correction(conn, *first + 2, "approved", "", 190)),
            "相同時間的補登已核准，不能重複核准");
  EXPECT_EQ(test::refusal_of(review_punch_correction(conn, *first + 1, "approved", "", 190)),
            "同類型補登已核准，不能重複核准");
  EXPECT_EQ(test::refusal_of(review_punch_correction(conn, *first, "approved", "", 190)), "申請已處理或不存在，請重新整理");
}

TEST_F(CorrectionTest, WithdrawAndList) {
  auto mine = file("08:55");
  auto other = file("09:10", "in", "", "2026-03-05", 2);
  auto done = file("18:10", "out");
  ASSERT_TRUE(mine && other && done);
  ASSERT_TRUE(review_punch_correction(conn, *done, "approved", "", 190));
  // Always acts as account 101 for person 1, so the owner and the status of the request decide the
  // outcome.
  auto withdraw = [&](std::int64_t id) {
    return test::in_transaction(conn, [&] { return withdraw_punch_correction(conn, id, 101, 1); });
  };
  EXPECT_EQ(test::refusal_of(withdraw(*other)), "只能撤回自己的補打卡申請");
  EXPECT_EQ(test::refusal_of(withdraw(*done)), "只有待審中的補打卡申請可以撤回");
  ASSERT_TRUE(withdraw(*mine));
  // A withdrawal is stored as a rejection; the note is what tells it apart from a reviewer's
  // refusal.
  EXPECT_EQ(rows("SELECT status,review_note FROM attendance_corrections WHERE id=" + std::to_string(*mine)),
            "rejected|申請人撤回\n");

  auto text = list_corrections(conn, "2026-03-01", "2026-03-31");
  ASSERT_TRUE(text) << text.error().message;
  const auto doc = nlohmann::json::parse(*text);
  ASSERT_EQ(doc["rows"].size(), 3u);
  // The pending correction comes first, ahead of the decided ones, although the approved one was
  // filed later. Only the pending one has a value in waiting.
  EXPECT_EQ(doc["rows"][0]["id"], *other);
  EXPECT_EQ(doc["rows"][0]["name"], "林大同");
  EXPECT_FALSE(doc["rows"][0]["waiting"].is_null());
  EXPECT_EQ(doc["rows"][1]["id"], *done);
  EXPECT_EQ(doc["rows"][1]["time"], "18:10");
  EXPECT_EQ(doc["rows"][1]["punch_time"], "18:10");
  EXPECT_EQ(doc["rows"][1]["reviewer"], "staff");
  EXPECT_TRUE(doc["rows"][1]["waiting"].is_null());
  EXPECT_EQ(doc["rows"][2]["requester"], "a1");
}

}  // namespace
}  // namespace veko::requests
