// The approvers' review over the real router: whose turn a step is, what the
// reviewer is told, concurrent decisions of one step, the batch approval, the
// steps of a request with who is awaited, reassignment, and the staff side of
// outings and after-hours exemptions.
#include <gtest/gtest.h>

#include <thread>

#include "web/routes/request_routes_fixture.h"

namespace veko::test {
namespace {

// Takes requests through their approval steps as the assigned manager, an unrelated account and
// the clerk, and checks what each is told and what is stored. Tests insert a request and then its
// steps, where a manager step names the account that may decide it. Approving a step either opens
// the next one or settles the request, so the order of reviews inside a test matters. The same
// review path is then tried from two threads and in a batch. The remaining tests read the steps,
// move one to another account, void exemptions and list possible delegates.
class ManagerRoutes : public RequestRoutes {
 protected:
  // The account ids can be looked up here because the member initialisers have already created the
  // accounts.
  void SetUp() override {
    for (int n : {1, 2, 3}) person(n);
    mgr_id_ = id_of("mgr");
    other_id_ = id_of("other");
  }
  // Checks the HTTP status and returns the parsed body. The default is 200 because most refusals
  // here arrive as 200 with a message; the out-of-scope one is a 403.
  nlohmann::json review(const SignedClient& who, const std::string& form, std::string status = "200 OK") {
    auto r = who.post("/api/attendance/manager/review", form);
    EXPECT_EQ(r.status, status) << form << " " << r.body;
    return body(r);
  }
  SignedClient employee_ = account("emp1", {}, 1);
  SignedClient mgr_ = account("mgr", {}, 2);
  SignedClient other_ = account("other", {}, 3);
  SignedClient clerk_ = account("clerk", {"attendance"});
  // Step rows store account ids, not user numbers, so these serve as assignees.
  std::int64_t mgr_id_ = 0, other_id_ = 0;
};

TEST_F(ManagerRoutes, OnlyTheStepsApproverDecidesAndIsToldWhereItWent) {
  outing(1, 1);
  steps("outing", 1, {{"主管審核", "manager", mgr_id_}, {"人事審核", "staff"}});
  // already_handled stays false here: the step is still open, it just belongs to someone else. A
  // page can tell this apart from a stale one.
  auto j = review(other_, "kind=outing&id=1&decision=approved", "403 Forbidden");
  EXPECT_EQ(j["msg"], "這筆申請不在你的負責人員範圍內");
  EXPECT_EQ(j["already_handled"], false);
  EXPECT_EQ(review(mgr_, "kind=outing&id=1&decision=rejected&note=ab")["msg"], "退回原因至少 3 個字");
  EXPECT_EQ(review(mgr_, "kind=outing&id=1&decision=approved")["msg"], "已核准，送交考勤人員最後審核");
  // The first of two approvals moves the step on, but the outing itself stays pending until the
  // last one.
  EXPECT_EQ(one("SELECT status FROM attendance_personal_outings WHERE id=1"), "pending");
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='attendance_manager_review'"),
            "kind=outing;id=1;reviewer=mgr;stage=1→2");

  // step_no says which step the reviewer was looking at. The request now stands at step 2, so the
  // answer is that step 1 is done, not that the manager lacks the right.
  j = review(mgr_, "kind=outing&id=1&step_no=1&decision=approved");
  EXPECT_EQ(j["msg"], "此關已被處理，請重新整理");
  EXPECT_EQ(j["already_handled"], true);
  // The short note is refused without closing the step, so the approval after it can still settle
  // the outing.
  EXPECT_EQ(send(clerk_, "/api/attendance/outing/review", "id=1&decision=rejected&note=ab")["msg"],
            "退回申請請填寫至少 3 個字的原因");
  EXPECT_EQ(send(clerk_, "/api/attendance/outing/review", "id=1&decision=approved")["msg"], "外出已核准");
  EXPECT_EQ(one("SELECT status FROM attendance_personal_outings WHERE id=1"), "approved");

  outing(2, 1);
  steps("outing", 2, {{"主管審核", "manager", mgr_id_}, {"二級主管", "manager", other_id_}});
  // When another manager step follows, the message gives its number and name instead of pointing
  // to the attendance staff.
  EXPECT_EQ(review(mgr_, "kind=outing&id=2&decision=approved")["msg"], "已核准，送交第 2 關「二級主管」");
  // A rejection at any of the steps would end a request; here the second approver's one overrides
  // the first approval.
  EXPECT_EQ(review(other_, "kind=outing&id=2&decision=rejected&note=不同意")["msg"], "已退回");
  EXPECT_EQ(one("SELECT status FROM attendance_personal_outings WHERE id=2"), "rejected");
  // Leave needs two characters where the outing above needed three. No leave 5 was inserted, so
  // the note is checked before the request is looked up, and an unknown request is reported as
  // already handled.
  EXPECT_EQ(review(mgr_, "kind=leave&id=5&decision=rejected&note=a")["msg"], "退回原因至少 2 個字");
  EXPECT_EQ(review(mgr_, "kind=leave&id=5&decision=approved")["already_handled"], true);
}

// Two approvals of the same step race, and the request must be decided once whichever arrives
// first.
TEST_F(ManagerRoutes, TwoReviewsOfOneStepAtOnceMakeOneDecision) {
  // Three rounds, each with a fresh outing, give the two threads more than one chance to collide.
  for (int round = 0; round < 3; ++round) {
    const int id = 10 + round;
    outing(id, 1);
    steps("outing", id, {{"主管審核", "manager", mgr_id_}});
    nlohmann::json answers[2];
    std::thread a([&] { answers[0] = body(mgr_.post("/api/attendance/manager/review",
                                                    fmt::format("kind=outing&id={}&decision=approved", id))); });
    std::thread b([&] { answers[1] = body(mgr_.post("/api/attendance/manager/review",
                                                    fmt::format("kind=outing&id={}&decision=approved", id))); });
    a.join();
    b.join();
    const int ok = (answers[0]["ok"] == true) + (answers[1]["ok"] == true);
    EXPECT_EQ(ok, 1) << answers[0].dump() << answers[1].dump();
    for (const auto& j : answers) {
      // The loser must be told that the step was already handled, not get some other failure.
      if (j["ok"] == false) {
        EXPECT_EQ(j["already_handled"], true) << j.dump();
      }
    }
    // The answers alone could hide a double write, so the stored approvals are counted too.
    EXPECT_EQ(one(fmt::format("SELECT COUNT(*) FROM attendance_request_approvals WHERE kind='outing' AND "
                              "request_id={}",
                              id)),
              "1");
  }
}

TEST_F(ManagerRoutes, BatchApprovalLimitsAndDeputySteps) {
  // An id given as a string counts as a malformed request, and an empty list has its own message.
  const struct {
    std::string body, msg;
  } refusals[] = {
      {"not json", "批次請求格式無效"},
      {R"({"items":[{"kind":"outing","id":"1"}]})", "批次請求格式無效"},
      {R"({"items":[]})", "請先選取要核准的申請"},
  };
  for (const auto& c : refusals) {
    auto j = send(mgr_, "/api/attendance/manager/review/batch", c.body);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["msg"], c.msg) << c.body;
  }
  std::string seed;
  nlohmann::json items = nlohmann::json::array();
  // 99 outings plus the leave added below make exactly 100 items, the largest batch allowed.
  for (int id = 1; id <= 99; ++id) {
    // {0} is used in both statements, so the outing and its step share one id; {1} is the assigned
    // account.
    seed += fmt::format(
        "INSERT INTO attendance_personal_outings(id,user_no,person_id,work_date,out_at,status) "
        "VALUES({0},1,101,'2027-01-04','2027-01-04 10:00','pending');"
        "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,assignee_account_id,"
        "status) VALUES('outing',{0},1,'主管審核','manager',{1},'active');",
        id, mgr_id_);
    items.push_back({{"kind", "outing"}, {"id", id}});
  }
  seed += "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
          "requested_by) VALUES(500,1,101,'sick','2027-01-04','2027-01-04','看診','pending',1);";
  exec(seed);
  // The manager stands in as the leave's delegate, and such a step has to be confirmed on its own.
  steps("leave", 500, {{"職代確認", "delegate", mgr_id_}});
  items.push_back({{"kind", "leave"}, {"id", 500}});

  auto too_many = items;
  // The 101st item repeats the first, so repeats count towards the limit. The whole batch must be
  // refused without approving anything, or the next call could not approve 99.
  too_many.push_back({{"kind", "outing"}, {"id", 1}});
  auto j = send(mgr_, "/api/attendance/manager/review/batch", nlohmann::json{{"items", too_many}}.dump());
  EXPECT_EQ(j["msg"], "單次批次最多核准 100 張申請");

  j = send(mgr_, "/api/attendance/manager/review/batch", nlohmann::json{{"items", items}}.dump());
  // One refused item does not undo the others: 99 + 1 = 100 results.
  EXPECT_EQ(j["approved"], 99);
  EXPECT_EQ(j["failed"], 1);
  EXPECT_EQ(j["msg"], "批次核准完成：99 張成功，1 張未通過");
  ASSERT_EQ(j["results"].size(), 100u);
  // Results come in the order of the items sent, so index 0 is outing 1 and index 99 below is the
  // leave.
  EXPECT_EQ(j["results"][0], (nlohmann::json{{"already_handled", false}, {"id", 1}, {"kind", "outing"}, {"msg", "已核准"},
                                             {"ok", true}}));
  EXPECT_EQ(j["results"][99]["msg"], "這一關要逐張確認，不可批次核准");
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_personal_outings WHERE status='approved'"), "99");
  EXPECT_EQ(one("SELECT status FROM attendance_leave_requests WHERE id=500"), "pending");
  // Each approved outing gets its own audit row. The single step was the last one, hence
  // stage=final.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='attendance_manager_review' AND target LIKE "
                "'%;batch=1;stage=final'"),
            "99");

  // Outing 1 was settled by the batch, so sending it again fails as already handled while the
  // batch as a whole still answers.
  j = send(mgr_, "/api/attendance/manager/review/batch", R"({"items":[{"kind":"outing","id":1,"step_no":1}]})");
  EXPECT_EQ(j["results"][0]["already_handled"], true);
  EXPECT_EQ(j["msg"], "批次核准完成：0 張成功，1 張未通過");
}

TEST_F(ManagerRoutes, StepsShowWhoIsAwaitedAndReassignmentRefusesTheApplicant) {
  outing(1, 1);
  steps("outing", 1, {{"主管審核", "manager", mgr_id_}, {"人事審核", "staff"}});
  auto j = get(clerk_, "/api/attendance/requests/steps?kind=outing&id=1");
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["workflow"], "");
  // The awaited approver is shown by the name of the person behind the account, not by the
  // account's name.
  EXPECT_EQ(j["steps"][0]["waiting_for"], nlohmann::json::array({"員工2"}));
  // The staff step has not been reached yet, so the field is left out, not sent empty.
  EXPECT_FALSE(j["steps"][1].contains("waiting_for"));
  // The step's approver and the applicant may look, as the clerk did above. The account with no
  // part in the request may not.
  EXPECT_EQ(get(mgr_, "/api/attendance/requests/steps?kind=outing&id=1")["ok"], true);
  EXPECT_EQ(get(employee_, "/api/attendance/requests/steps?kind=outing&id=1")["ok"], true);
  EXPECT_EQ(get(other_, "/api/attendance/requests/steps?kind=outing&id=1")["msg"], "沒有權限查看這張單的簽核紀錄");
  EXPECT_EQ(get(clerk_, "/api/attendance/requests/steps?kind=outing&id=9")["msg"], "申請不存在");

  // A second account of the applicant, linked through the person.
  SignedClient second = account("emp1b", {});
  // User number 91 differs from the applicant's 1, so comparing numbers would miss this account;
  // the shared person 101 gives it away. Account 900 exists but is disabled.
  exec(fmt::format("INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES({},91,101);"
                   "INSERT INTO auth_accounts(id,username,password_hash,role,enabled) VALUES(900,'off','x','viewer',0);",
                   id_of("emp1b")));
  const struct {
    std::int64_t to;
    std::string msg;
  } cases[] = {
      {id_of("emp1"), "不能轉派給申請人本人"},
      {id_of("emp1b"), "不能轉派給申請人本人"},
      {900, "要轉派的帳號不存在或已停用"},
      {other_id_, "已轉派"},
  };
  // The successful case comes last, so the refusals are tried while the step still belongs to the
  // manager.
  for (const auto& c : cases)
    EXPECT_EQ(send(clerk_, "/api/attendance/steps/reassign", fmt::format("kind=outing&id=1&account_id={}", c.to))["msg"],
              c.msg)
        << c.to;
  EXPECT_EQ(one("SELECT assignee_account_id||' '||note FROM attendance_request_steps WHERE step_no=1"),
            fmt::format("{} 考勤管理者轉派", other_id_));
  EXPECT_EQ(send(clerk_, "/api/attendance/steps/reassign", "kind=trip&id=1&account_id=1")["msg"], "申請類型無效");
  // The account that was refused a look at the steps can now decide, since the reassignment made
  // it the approver.
  EXPECT_EQ(review(other_, "kind=outing&id=1&decision=approved")["ok"], true);
}

TEST_F(ManagerRoutes, ExemptionVoidAndMonthLists) {
  // Exemption 4 is approved and can be voided; 5 is pending and is first refused, then approved
  // below.
  exec("INSERT INTO attendance_after_hours_exemptions(id,person_id,user_no,work_date,quota_minutes,reason,status) "
       "VALUES(4,101,1,'2027-01-04',60,'接小孩','approved'),(5,101,1,'2027-01-05',60,'接小孩','pending');");
  outing(1, 1);
  EXPECT_EQ(send(clerk_, "/api/attendance/ot-exempt/cancel", "id=5")["msg"], "只有已核准的申請可以作廢，請重新整理");
  EXPECT_EQ(send(clerk_, "/api/attendance/ot-exempt/cancel", "id=x")["msg"], "申請編號無效");
  EXPECT_EQ(send(clerk_, "/api/attendance/ot-exempt/cancel", "id=4")["msg"], "已作廢，當天恢復計入延時");
  // No note was sent, so a standard one is stored.
  EXPECT_EQ(one("SELECT status||' '||review_note FROM attendance_after_hours_exemptions WHERE id=4"),
            "cancelled 考勤人員作廢");
  EXPECT_EQ(send(clerk_, "/api/attendance/ot-exempt/review", "id=5&decision=approved")["msg"], "免延長加班已核准");
  // Person 2's own approved exemption: refused to a clerk of their own, voided by their administrator account.
  exec("INSERT INTO attendance_after_hours_exemptions(id,person_id,user_no,work_date,reason,status) "
       "VALUES(6,102,2,'2027-01-06','接小孩','approved');");
  SignedClient sysadmin = account("sys", {"attendance", "system"});
  // Person 2 was linked to the manager's account in the fixture. The link is removed so that the
  // administrator becomes the one account for that person.
  exec("DELETE FROM auth_account_people WHERE user_no=2;");
  link("sys", 2);
  EXPECT_EQ(send(sysadmin, "/api/attendance/ot-exempt/cancel", "id=6&note=改上班")["msg"],
            "已作廢，當天恢復計入延時（系統管理者處理本人申請，已留存稽核紀錄）");
  // Voiding one's own exemption leaves two audit rows, the usual one and another that marks the
  // self-approval.
  EXPECT_EQ(one("SELECT group_concat(target,' | ') FROM auth_audit WHERE action='attendance_ot_exempt_cancel' AND "
                "target LIKE 'id=6;%'"),
            fmt::format("id=6;user=2;date=2027-01-06 | id=6;reviewer={};self_approved=1", id_of("sys")));

  auto j = get(clerk_, "/api/attendance/ot-exempt?month=2027-01");
  EXPECT_EQ(j["month"], "2027-01");
  // The list holds exemptions 4, 5 and 6, so the voided ones stay visible.
  EXPECT_EQ(j["rows"].size(), 3u);
  EXPECT_EQ(get(clerk_, "/api/attendance/outings?month=2027-01")["rows"].size(), 1u);
  EXPECT_EQ(get(clerk_, "/api/attendance/outings?month=2027-1")["msg"], "月份格式無效，請使用 YYYY-MM");
  // Leaving the month out is allowed and falls back to a default, which is 2027-01 in this
  // fixture.
  EXPECT_EQ(get(clerk_, "/api/attendance/outings")["month"], "2027-01");
}

TEST_F(ManagerRoutes, DelegateCandidatesCountLeaveAndDeputyDays) {
  person(4);
  // Leave 1 is approved, for person 101 on the 4th with 102 as delegate. Leave 2 is still pending,
  // for person 103 on the 5th. Person 104 is the one with a department.
  exec("INSERT INTO hr_departments(id,name) VALUES(1,'業務部');"
       "INSERT INTO hr_person_assignments(person_id,department_id,effective_from) VALUES(104,1,'2024-01-01');"
       "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
       "requested_by,delegate_person_id) VALUES(1,1,101,'sick','2027-01-04','2027-01-04','看診','approved',1,102),"
       "(2,3,103,'sick','2027-01-05','2027-01-05','看診','pending',1,NULL);"
       "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES"
       "(1,1,'sick','2027-01-04',1),(2,3,'sick','2027-01-05',1);");
  auto row_of = [](const nlohmann::json& doc, int user_no) {
    for (const auto& p : doc["people"])
      if (p["user_no"] == user_no) return p;
    // An unknown number gives a null value, so the comparisons below would fail as ordinary
    // expectations.
    return nlohmann::json();
  };
  // Without dates there is no period to compare, so nobody is on leave or counted as delegate
  // despite the rows above.
  auto j = get(employee_, "/api/attendance/delegate-candidates");
  ASSERT_EQ(j["people"].size(), 4u);
  EXPECT_EQ(j["people"][3]["dept"], "業務部");
  for (const auto& p : j["people"]) {
    EXPECT_EQ(p["on_leave"], false);
    EXPECT_EQ(p["delegate_count"], 0);
  }
  // Person 4 was added without an account, unlike person 2.
  EXPECT_EQ(row_of(j, 4)["has_login"], false);
  EXPECT_EQ(row_of(j, 2)["has_login"], true);

  // Over both days person 2 is delegate once, and person 3 counts as on leave although that
  // request is still pending.
  j = get(employee_, "/api/attendance/delegate-candidates?start_date=2027-01-04&end_date=2027-01-05");
  EXPECT_EQ(row_of(j, 2)["delegate_count"], 1);
  EXPECT_EQ(row_of(j, 3)["on_leave"], true);
  EXPECT_EQ(row_of(j, 1)["on_leave"], true);
  // Starting on the 5th leaves out leave 1, which covers just the 4th, so person 1 is free and
  // person 2 has no delegate day.
  j = get(employee_, "/api/attendance/delegate-candidates?start_date=2027-01-05");
  EXPECT_EQ(row_of(j, 1)["on_leave"], false);
  EXPECT_EQ(row_of(j, 2)["delegate_count"], 0);
}

}  // namespace
}  // namespace veko::test
