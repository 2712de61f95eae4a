// Leave request routes over the real router: filing and its refusals, the list
// period, withdrawal of every kind, the staff review with its self-review
// guard, and cancellations.
#include <gtest/gtest.h>

#include "web/routes/request_routes_fixture.h"

namespace veko::test {
namespace {

// Drives leave requests from filing to their end state, as the employee who asks and as staff who
// decide, and compares the answers with the stored status, steps and audit rows. The shared form
// below is a valid two-day sick leave; tests post it as it stands or append fields that make it
// invalid. Several tests are one long sequence, where a later call depends on the state an earlier
// one left, such as a cancellation that needs an approved leave. Rows are inserted directly where
// a test needs a fixed id or status.
constexpr const char* kLeave =
    "user_no=1&start_date=2027-01-04&end_date=2027-01-05&leave_type=sick&duration_kind=full_day&reason=看診";

class LeaveRoutes : public RequestRoutes {
 protected:
  // Person 1 belongs to the employee account. Persons 2 and 5 act as other applicants, and 5 is
  // also named as a delegate.
  void SetUp() override {
    person(1);
    person(2);
    person(5);
  }
  SignedClient employee_ = account("emp1", {}, 1);
  // This clerk has no person attached, so no request counts as the clerk's own, and a preview has
  // to name somebody.
  SignedClient clerk_ = account("clerk", {"attendance"});
};

// The refusals run first and must store nothing, which lets the later queries read the single
// filed leave without a WHERE clause.
TEST_F(LeaveRoutes, FilingRefusalsAndSuccess) {
  struct Case {
    std::string form, msg;
  } cases[] = {
      {"user_no=x&start_date=2027-01-04", "人員編號無效"},
      {"user_no=2&start_date=2027-01-04&end_date=2027-01-04&leave_type=sick&duration_kind=full_day&reason=看診",
       "只能為本人提交請假申請"},
      {std::string(kLeave) + "&delegate_user_no=5&delegate_external=外人", "職務代理人與外部職代只能擇一"},
      {std::string(kLeave) + "&delegate_user_no=1", "職務代理人不能是自己"},
      {"user_no=1&start_date=2027-01-04&end_date=2027-01-05&leave_type=sick&duration_kind=full_day&reason=x",
       "請假原因請填 2 至 300 個字"},
  };
  for (const auto& c : cases) {
    auto j = send(employee_, "/api/attendance/leave/create", c.form);
    EXPECT_EQ(j["ok"], false) << c.form;
    EXPECT_EQ(j["msg"], c.msg) << c.form;
  }
  // Checked before the valid filing, so a refusal that still wrote a row would show here.
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_leave_requests"), "0");

  // Posted directly, because the status line and the exact body text are checked as well as the
  // parsed fields.
  auto ok = employee_.post("/api/attendance/leave/create", kLeave);
  ASSERT_EQ(ok.status, "200 OK");
  const auto j = body(ok);
  ASSERT_EQ(j["ok"], true) << ok.body;
  // Doubled braces are literal braces in fmt. The text is compared whole, so the key order id,
  // msg, ok is part of the expectation.
  EXPECT_EQ(ok.body, fmt::format(R"({{"id":{},"msg":"請假申請已送出","ok":true}})", j["id"].get<int>()));
  EXPECT_EQ(one("SELECT status||' '||user_no FROM attendance_leave_requests"), "pending 1");
  // Filing also opens the first approval step; without an active step nobody could be asked to
  // decide.
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_request_steps WHERE kind='leave' AND status='active'"), "1");
  EXPECT_EQ(one("SELECT outcome FROM auth_audit WHERE action='attendance_leave_create'"), "pending");
}

// The limit is on the difference between the two dates. 2024 is a leap year, so 2024-01-01 to
// 2025-01-01 is 366 days apart and accepted, and one day later makes 367 and is refused.
TEST_F(LeaveRoutes, ListPeriodRefusalsAre400) {
  struct Case {
    std::string query, status, msg;
  } cases[] = {
      {"from=2024-05-01", "400 Bad Request", "自訂區間請同時填寫起訖日期"},
      {"to=2024-05-01", "400 Bad Request", "自訂區間請同時填寫起訖日期"},
      {"from=2024-01-01&to=2025-01-02", "400 Bad Request", "查詢區間最多 366 天"},
      {"from=2024-01-02&to=2024-01-01", "400 Bad Request", "結束日期不可早於開始日期"},
      {"month=2024/05", "400 Bad Request", "月份格式無效，請使用 YYYY-MM"},
      {"from=2024-01-01&to=2025-01-01", "200 OK", ""},
      {"month=2027-01", "200 OK", ""},
      {"", "200 OK", ""},
  };
  for (const auto& c : cases) {
    auto r = clerk_.get("/api/attendance/leaves?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    const auto j = body(r);
    // An empty message in the table marks a query that must be accepted.
    if (c.msg.empty()) {
      EXPECT_EQ(j["ok"], true) << r.body;
    } else {
      EXPECT_EQ(j["msg"], c.msg) << c.query;
    }
  }
}

// Two reviewers meet their own leave: one holds just the attendance permission and is refused, the
// other also holds system and is let through with a remark in the answer and the audit.
TEST_F(LeaveRoutes, ReviewOfOnesOwnLeaveNeedsTheSystemPermission) {
  SignedClient own_clerk = account("clerk5", {"attendance"}, 5);
  SignedClient sysadmin = account("sys2", {"attendance", "system"}, 2);
  // Filed by the clerk for person 5, so the refusal below turns on whose leave it is and not on
  // who filed it.
  const auto first = send(clerk_, "/api/attendance/leave/create",
                          "user_no=5&start_date=2027-01-04&end_date=2027-01-05&leave_type=sick&duration_kind=full_day"
                          "&reason=看診")["id"]
                         .get<int>();
  auto j = send(own_clerk, "/api/attendance/leave/review", fmt::format("id={}&decision=approved", first));
  EXPECT_EQ(j["msg"], "不可審核本人的申請，請由系統管理者或其他具考勤審核權限的帳號覆核");
  // The refused review must leave the leave pending, as the clerk rejects this same request at the
  // end of the test.
  EXPECT_EQ(one(fmt::format("SELECT status FROM attendance_leave_requests WHERE id={}", first)), "pending");

  const auto own = send(sysadmin, "/api/attendance/leave/create",
                        "user_no=2&start_date=2027-01-06&end_date=2027-01-06&leave_type=sick&duration_kind=full_day"
                        "&reason=看診")["id"]
                       .get<int>();
  j = send(sysadmin, "/api/attendance/leave/review", fmt::format("id={}&decision=approved", own));
  EXPECT_EQ(j["msg"], "請假已核准；請假額度與薪資尚未計算（系統管理者處理本人申請，已留存稽核紀錄）");
  // Taking the first review row also shows that the refused self-review above wrote none under
  // this action.
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='attendance_leave_review' ORDER BY id LIMIT 1"),
            fmt::format("id={};reviewer=sys2;self_approved", own));
  // The decision is recorded as made by staff, although the reviewer is the applicant too.
  EXPECT_EQ(one(fmt::format("SELECT decision||' '||by_staff FROM attendance_request_approvals WHERE request_id={}",
                            own)),
            "approved 1");

  // At an attendance-staff step with another after it, the administrator's own
  // approval moves the leave on instead of being refused as a manager's.
  const auto two_steps = send(sysadmin, "/api/attendance/leave/create",
                              "user_no=2&start_date=2027-01-07&end_date=2027-01-07&leave_type=sick"
                              "&duration_kind=full_day&reason=看診")["id"]
                             .get<int>();
  steps("leave", two_steps, {{"人事初審", "staff"}, {"人事複審", "staff"}});
  j = send(sysadmin, "/api/attendance/leave/review", fmt::format("id={}&decision=approved", two_steps));
  EXPECT_EQ(j["msg"], "已核准，送到下一關簽核（系統管理者處理本人申請，已留存稽核紀錄）");

  // A one-character note is not enough to reject and changes nothing; the longer note then
  // succeeds. The approval after it must fail, since a decided leave cannot be decided again.
  j = send(clerk_, "/api/attendance/leave/review", fmt::format("id={}&decision=rejected&note=x", first));
  EXPECT_EQ(j["msg"], "退回申請請填寫原因");
  j = send(clerk_, "/api/attendance/leave/review", fmt::format("id={}&decision=rejected&note=不准假", first));
  EXPECT_EQ(j["msg"], "請假申請已退回");
  j = send(clerk_, "/api/attendance/leave/review", fmt::format("id={}&decision=approved", first));
  EXPECT_EQ(j["msg"], "申請已處理或不存在，請重新整理");
}

// Fixed ids let the cases name their targets: 7 is the employee's pending overtime, 8 the
// employee's approved leave and 9 a pending leave of person 2.
TEST_F(LeaveRoutes, WithdrawByKind) {
  exec("INSERT INTO attendance_overtime_requests(id,user_no,person_id,work_date,start_time,end_time,reason,"
       "requested_by) VALUES(7,1,101,'2027-01-04','18:00','20:00','趕工',1);"
       "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
       "requested_by) VALUES(8,1,101,'sick','2027-01-04','2027-01-04','看診','approved',1),"
       "(9,2,102,'sick','2027-01-04','2027-01-04','看診','pending',1);");
  struct Case {
    std::string form, msg;
  } cases[] = {
      {"kind=leave&id=8", "只有待審中的假單可以撤回；已核准的請申請銷假"},
      {"kind=leave&id=9", "只能撤回自己的假單"},
      {"kind=leave&id=99", "找不到這張假單"},
      {"kind=overtime&id=99", "找不到這張加班申請"},
      {"kind=correction&id=1", "找不到這張補打卡申請"},
      {"kind=trip&id=1", "申請類別無效"},
      {"kind=overtime&id=7", "已撤回"},
      {"kind=overtime&id=7", "只有待審中的加班申請可以撤回"},
  };
  // Overtime 7 appears twice on purpose: the first withdrawal succeeds, and the second finds it no
  // longer pending.
  for (const auto& c : cases) EXPECT_EQ(send(employee_, "/api/attendance/leave/withdraw", c.form)["msg"], c.msg) << c.form;
  // Withdrawn overtime is stored as rejected, and the note alone tells it from a reviewer's
  // refusal. A withdrawn leave has a status of its own, as checked below.
  EXPECT_EQ(one("SELECT status||' '||review_note FROM attendance_overtime_requests WHERE id=7"), "rejected 申請人撤回");
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='attendance_overtime_withdraw'"), "id=7;user=1");

  // Without a kind the id is taken as a leave. The clerk may withdraw leave 9, which the employee
  // was refused above.
  EXPECT_EQ(send(clerk_, "/api/attendance/leave/withdraw", "id=9")["msg"], "已撤回");
  EXPECT_EQ(one("SELECT status FROM attendance_leave_requests WHERE id=9"), "withdrawn");
}

// One leave goes through pending, approved and cancelled, and the refusal that belongs to each
// stage is tried on the way.
TEST_F(LeaveRoutes, CancellationIsFiledReviewedAndTakesTheLeaveBack) {
  const auto leave = send(employee_, "/api/attendance/leave/create", kLeave)["id"].get<int>();
  auto j = send(employee_, "/api/attendance/leave/cancel", fmt::format("id={}&reason=不請了", leave));
  EXPECT_EQ(j["msg"], "待審中的假單請直接撤回，不必銷假");
  // A cancellation needs an approved leave, so nothing after this would mean much if the approval
  // failed.
  ASSERT_EQ(send(clerk_, "/api/attendance/leave/review", fmt::format("id={}&decision=approved", leave))["ok"], true);

  // The leave covers the 4th and 5th, so the 9th is not among its days. This refusal must not
  // leave a cancellation behind, or the next filing would be refused as a second one.
  j = send(employee_, "/api/attendance/leave/cancel", fmt::format("id={}&reason=不請了&cancel_dates=2027-01-09", leave));
  EXPECT_EQ(j["msg"], "2027-01-09 不在此假單剩餘的請假明細中");
  // With no cancel_dates the whole leave is meant, which is why its status ends as cancelled
  // below.
  j = send(employee_, "/api/attendance/leave/cancel", fmt::format("id={}&reason=不請了", leave));
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["msg"], "已送出銷假申請，核准前原假單照常計算");
  j = send(employee_, "/api/attendance/leave/cancel", fmt::format("id={}&reason=不請了", leave));
  EXPECT_EQ(j["msg"], "這張假單已有一筆銷假申請在審核中");

  // The id stays a string, ready to be joined into the form bodies.
  const std::string cancel = one("SELECT id FROM attendance_leave_cancellations");
  j = send(clerk_, "/api/attendance/leave/cancel/review", "id=" + cancel + "&decision=approved");
  EXPECT_EQ(j["msg"], "銷假已核准，原假單已取消、額度已退回");
  EXPECT_EQ(one(fmt::format("SELECT status FROM attendance_leave_requests WHERE id={}", leave)), "cancelled");
  // Once approved, the cancellation itself can no longer be withdrawn.
  j = send(employee_, "/api/attendance/leave/cancel/withdraw", "id=" + cancel);
  EXPECT_EQ(j["msg"], "只有待審中的銷假申請可以撤回");
}

// Shows whose days a preview is worked out for, and that previewing stores no request.
TEST_F(LeaveRoutes, PreviewIsForTheOwnPersonUnlessStaffNameOne) {
  const std::string q = "start_date=2027-01-04&end_date=2027-01-05&leave_type=sick&duration_kind=full_day";
  // An ordinary account that names another user_no gets a normal preview, not a refusal.
  auto j = get(employee_, "/api/attendance/leave/preview?" + q + "&user_no=2");
  EXPECT_EQ(j["can_submit"], true) << j.dump();
  // 2027-01-04 and 05 are a Monday and a Tuesday, so two full days give 2 units and 2 work days.
  EXPECT_EQ(j["total_units"], 2.0);
  EXPECT_EQ(j["work_days"], 2);
  // Reversed dates still answer ok, because the preview itself worked; can_submit and the message
  // carry the problem.
  j = get(employee_, "/api/attendance/leave/preview?start_date=2027-01-05&end_date=2027-01-04&leave_type=sick"
                     "&duration_kind=full_day");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["can_submit"], false);
  EXPECT_FALSE(j["msg"].get<std::string>().empty());
  // Once this leave is filed, a preview of the same days for the same person can no longer be
  // submitted.
  send(employee_, "/api/attendance/leave/create", kLeave);
  j = get(employee_, "/api/attendance/leave/preview?" + q);
  EXPECT_EQ(j["can_submit"], false) << j.dump();
  EXPECT_EQ(get(clerk_, "/api/attendance/leave/preview?" + q)["msg"], "此帳號沒有綁定人員");
  // Person 2 has no leave on these days, so the same query is free again once the clerk names that
  // person.
  EXPECT_EQ(get(clerk_, "/api/attendance/leave/preview?" + q + "&user_no=2")["can_submit"], true);
  // The one row is the leave filed above; the previews added none.
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_leave_requests"), "1");
}

}  // namespace
}  // namespace veko::test
