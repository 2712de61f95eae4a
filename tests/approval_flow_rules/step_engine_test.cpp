// The step engine on a seeded database: decisions, skips, hand-overs, the
// deputy step, the layered decision and guarded updates.
#include "approval_flow_rules/step_engine.h"

#include <gtest/gtest.h>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_seed.h"
#include "db/request_workflows.h"
#include "db/sqlite.h"

namespace veko::approval {
namespace {

// Person 1 (account 10) works in department 1 managed by 2 (account 20);
// person 3 (account 30) in department 2 managed by 4 (account 40); account
// 90 is attendance staff, 91 a fallback account.
class StepEngine : public test::ApprovalDb {
 protected:
  // The level setting is written before ensure_system_workflows runs, so the default flows started
  // by these tests have two steps. The insert also handles a setting row that already exists.
  // Person 5 is no manager and serves as deputy.
  void SetUp() override {
    ApprovalDb::SetUp();
    department(1, 2);
    department(2, 4);
    person(1, 1);
    person(2, 1);
    person(3, 2);
    person(4, 2);
    person(5, 2);
    for (std::int64_t n : {1, 2, 3, 4, 5}) account(10 * n, n);
    account(90, {}, true);
    account(91, {});
    sql("INSERT INTO app_settings(key,value) VALUES('approval_levels','2') ON CONFLICT(key) DO UPDATE SET value='2';");
    ASSERT_TRUE(db::ensure_system_workflows(*conn));
  }
  // A pending leave of person 1 over two whole days with its day rows.
  void two_day_leave(std::int64_t id, std::optional<std::int64_t> deputy = {}, std::string external = "") {
    leave(id, 1, 10, deputy, external);
    sql("INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES(" +
        std::to_string(id) + ",1,'personal','2025-03-03',1),(" + std::to_string(id) +
        ",1,'personal','2025-03-04',1);");
  }
  // Takes the expected step before the deputy, whereas approve_request_step takes the deputy
  // first. The account is passed for both account arguments. A true result means that another step
  // waits for a decision; false means the request is finished.
  Result<bool> approve(std::int64_t account, std::string_view decision = "approved", std::string_view note = "",
                       std::optional<std::int64_t> expected = {}, std::optional<DeputyChoice> deputy = {},
                       std::string_view kind = "leave", std::int64_t id = 1) {
    return approve_request_step(*conn, kind, id, account, account, decision, note, deputy, expected);
  }
  // An empty text stands for success, so refusals can be compared in one line.
  std::string message(const Result<bool>& r) { return r ? "" : r.error().message; }
  // Writes each step as its status, a colon and the note if there is one, then a space. The
  // trailing space belongs to the expected texts, as in "approved:好 active ".
  std::string statuses(std::string_view kind = "leave", std::int64_t id = 1) {
    auto rows = db::request_steps(*conn, kind, id);
    if (!rows) return rows.error().message;
    std::string out;
    for (const auto& s : *rows) out += s.status + (s.note.empty() ? "" : ":" + s.note) + " ";
    return out;
  }
  std::string status_of(std::string_view table, std::int64_t id = 1) {
    return *conn->query_value<std::string>("SELECT status FROM " + std::string(table) + " WHERE id=?1", id);
  }
};

// Follows a leave from the manager (20) to attendance staff (90). The refused calls come first and
// must change nothing, or the approval after them could not succeed.
TEST_F(StepEngine, DefaultTwoLevelFlow) {
  two_day_leave(1);
  ASSERT_TRUE(start_request_approval(*conn, "leave", 1));
  EXPECT_EQ(statuses(), "active waiting ");
  EXPECT_EQ(message(approve(20, "maybe")), "審核結果無效");
  // One character over the limit of 300.
  EXPECT_EQ(message(approve(20, "approved", std::string(301, 'x'))), "審核備註最多 300 個字");
  EXPECT_EQ(message(approve(10)), "主管不可覆核自己的申請");
  EXPECT_EQ(message(approve(30)), "這筆申請不在你的負責人員範圍內");
  // Staff may sign the second step but not the first, so 90 is refused until 20 has approved.
  EXPECT_EQ(message(approve(90)), "這筆申請不在你的負責人員範圍內");

  auto first = approve(20, "approved", "好");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_EQ(statuses(), "approved:好 active ");
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT stage FROM attendance_leave_requests WHERE id=1"), 2);
  // The manager's step is done and the active one belongs to staff, so a second click gets its own
  // message.
  EXPECT_EQ(message(approve(20)), "主管已核准，正等待考勤人員最後審核");

  auto last = approve(90, "approved", "");
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_FALSE(*last);
  EXPECT_EQ(status_of("attendance_leave_requests"), "approved");
  EXPECT_EQ(statuses(), "approved:好 approved ");
  // One history row for each of the two approvals; the refused calls left none.
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT COUNT(*) FROM attendance_request_approvals WHERE kind='leave'"), 2);
}

TEST_F(StepEngine, RejectionClosesTheFlow) {
  two_day_leave(1);
  ASSERT_TRUE(start_request_approval(*conn, "leave", 1));
  // A rejection needs a reason, though an approval may go without a note.
  EXPECT_EQ(message(approve(20, "rejected", "")), "退回申請請填寫原因");
  ASSERT_TRUE(approve(20, "rejected", "人力不足"));
  EXPECT_EQ(status_of("attendance_leave_requests"), "rejected");
  EXPECT_EQ(statuses(), "rejected:人力不足 cancelled:申請已退回 ");
}

// Two whole days count as 960 minutes. A limit of 960 lets the first approval close the request
// and cancel the second step, while 959 is exceeded and the flow goes on.
TEST_F(StepEngine, LayeredDecisionAtTheLimit) {
  for (auto [limit, expect_status, expect_steps] :
       {std::tuple{960, "approved", "approved cancelled:依分層決行於第 1 關結案 "},
        std::tuple{959, "pending", "approved active "}}) {
    SCOPED_TRACE(limit);
    // Both rounds use request id 1, so the rows of the round before must go; steps clears the step
    // rows itself.
    ASSERT_TRUE(conn->execute("DELETE FROM attendance_leave_days"));
    ASSERT_TRUE(conn->execute("DELETE FROM attendance_leave_requests"));
    two_day_leave(1);
    steps("leave", 1, {{"主管", "manager", {}, false, limit}, {"考勤", "staff"}});
    ASSERT_TRUE(approve(20));
    EXPECT_EQ(status_of("attendance_leave_requests"), expect_status);
    EXPECT_EQ(statuses(), expect_steps);
  }
}

// Person 2 is the applicant's manager and also manages department 1, so both steps resolve to
// account 20. One approval signs the first, skips the second and finishes the request, hence
// false.
TEST_F(StepEngine, SameHolderOnTwoStepsSignsOnce) {
  two_day_leave(1);
  steps("leave", 1, {{"主管", "manager"}, {"部門主管", "dept_manager", 1}});
  auto r = approve(20);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  EXPECT_EQ(statuses(), "approved skipped:同一人已於第 1 關核准 ");
  EXPECT_EQ(status_of("attendance_leave_requests"), "approved");
}

// Without a fallback the applicant's own step is skipped and staff come next. With fallback 91 the
// step stays active but is assigned to that account, so even staff account 90 cannot sign it.
TEST_F(StepEngine, ApplicantAsOnlySignerIsSkippedOrHandedOver) {
  leave(1, 2, 20);  // the manager of department 1 files
  steps("leave", 1, {{"部門主管", "dept_manager", 1}, {"考勤", "staff"}});
  EXPECT_TRUE(*advance_request_steps(*conn, "leave", 1));
  EXPECT_EQ(statuses(), "skipped:申請人即本關簽核人 active ");

  leave(2, 2, 20);
  steps("leave", 2, {{"部門主管", "dept_manager", 1, false, {}, 91}, {"考勤", "staff"}});
  EXPECT_TRUE(*advance_request_steps(*conn, "leave", 2));
  EXPECT_EQ(statuses("leave", 2), "active:申請人即本關簽核人，交給備援帳號 waiting ");
  EXPECT_EQ(db::active_request_step(*conn, "leave", 2)->value().assignee_account_id, 91);
  EXPECT_EQ(message(approve(90, "approved", "", {}, {}, "leave", 2)), "第 1 關「部門主管」不是由你簽核");
  EXPECT_TRUE(*approve(91, "approved", "", {}, {}, "leave", 2));
}

TEST_F(StepEngine, DeputyStepNamesTheDeputy) {
  two_day_leave(1);
  steps("leave", 1, {{"主管", "manager", {}, true}, {"職代", "delegate"}, {"考勤", "staff"}});
  EXPECT_TRUE(*advance_request_steps(*conn, "leave", 1));
  // The first step must name a deputy, so a plain approval is refused and the step stays active.
  EXPECT_EQ(message(approve(20)), "這一關要指定職務代理人");
  EXPECT_EQ(message(approve(20, "approved", "", {}, DeputyChoice{1, ""})), "職務代理人不能是申請人本人");
  // The deputy is chosen by user number, 5, not by identity 105. The step note joins the deputy's
  // name and the approver's own note, while the hand-over text goes to the request.
  auto r = approve(20, "approved", "好", {}, DeputyChoice{5, "交接報表"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(statuses(), "approved:指定職代：員工5；好 active waiting ");
  EXPECT_EQ(*conn->query_value<std::string>("SELECT delegate_note FROM attendance_leave_requests WHERE id=1"), "交接報表");
  // Account 40 manages the deputy's department, but the step belongs to the deputy, account 50.
  EXPECT_EQ(message(approve(40)), "第 2 關「職代」不是由你簽核");
  EXPECT_TRUE(*approve(50));
}

TEST_F(StepEngine, ClosedMonthAndStaleStep) {
  // The correction is for a day in January 2025 and that month is closed, so approval is refused
  // and the steps stay as they were.
  sql("INSERT INTO attendance_corrections(id,user_no,work_date,punch_date,punch_time,punch_kind,reason,created_by) "
      "VALUES(1,1,'2025-01-06','2025-01-06','08:55','in','忘刷',10);"
      "INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
      "VALUES('2025-01',1,'closed','{}','x',90);");
  ASSERT_TRUE(start_request_approval(*conn, "correction", 1));
  EXPECT_EQ(message(approve(20, "approved", "", {}, {}, "correction")),
            "2025-01 已完成月結並鎖定；請由系統管理者重開後再更正資料");
  EXPECT_EQ(statuses("correction"), "active waiting ");

  two_day_leave(1);
  ASSERT_TRUE(start_request_approval(*conn, "leave", 1));
  EXPECT_EQ(message(approve(20, "approved", "", 2)), "");  // a waiting step is ignored
  // Step 1 was decided just above. Account 90 could sign step 2, which is now active, but a call
  // that expects step 1 is stale.
  EXPECT_EQ(message(approve(90, "approved", "", 1)), "此關已被處理，請重新整理");
}

TEST_F(StepEngine, RacingApprovalsChangeTheRequestOnce) {
  two_day_leave(1);
  ASSERT_TRUE(start_request_approval(*conn, "leave", 1));
  auto other = db::open_database(dir.file("a.db"));
  ASSERT_TRUE(other);
  // The two approvals run one after the other: the first commits before the second begins. Both
  // expect step 1, so the second meets a step already decided.
  for (db::Connection* c : {&*conn, &*other}) {
    auto tx = db::Transaction::begin(*c, db::TxMode::Immediate);
    ASSERT_TRUE(tx);
    auto r = approve_request_step(*c, "leave", 1, 20, 20, "approved", "", std::nullopt, 1);
    if (c == &*conn) {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      EXPECT_EQ(message(r), "此關已被處理，請重新整理");
    }
    // Only the approval that succeeded is committed; the count below then finds one history row.
    if (r) {
      ASSERT_TRUE(tx->commit());
    }
  }
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT COUNT(*) FROM attendance_request_approvals"), 1);
}

TEST_F(StepEngine, FailureAfterTheStepUpdateRollsBack) {
  two_day_leave(1);
  ASSERT_TRUE(start_request_approval(*conn, "leave", 1));
  // The trigger makes the history insert fail, which forces an error in the middle of an approval.
  // Being TEMP, it exists for this connection alone.
  sql("CREATE TEMP TRIGGER fail_history BEFORE INSERT ON attendance_request_approvals BEGIN "
      "SELECT RAISE(ABORT,'disk full'); END;");
  {
    // The transaction ends with this block and is never committed, so the checks after it read the
    // state after the rollback: the first step is active again and the stage is still 1.
    auto tx = db::Transaction::begin(*conn, db::TxMode::Immediate);
    ASSERT_TRUE(tx);
    EXPECT_EQ(message(approve(20)), "disk full");
  }
  EXPECT_EQ(statuses(), "active waiting ");
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT stage FROM attendance_leave_requests WHERE id=1"), 1);
}

}  // namespace
}  // namespace veko::approval
