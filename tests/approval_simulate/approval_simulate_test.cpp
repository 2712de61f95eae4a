// Rehearsing workflows on the real engine, always rolled back.
#include "approval_simulate/approval_simulate.h"

#include <gtest/gtest.h>

#include "approval_flow_rules/approval_seed.h"
#include "attendance_policy/webhook_queue.h"
#include "db/request_workflows.h"
#include "punch_export/auto_export.h"

namespace veko::approval_simulate {
namespace {

using nlohmann::json;

// Department 1 managed by person 2 (account 20, also attendance staff) with
// department approver 3 (account 30); person 1 (account 10) and 5 (account
// 50) work there; person 6 (account 60) in department 2; person 4 has no
// account and no department; 90 is attendance staff. Two approval levels.
class Simulate : public test::ApprovalDb {
 protected:
  // The base set-up has to run first, since department(), person(), account() and sql() all write
  // to the database it prepares. Every employee and account here is what the expected names and
  // notes below are traced from.
  void SetUp() override {
    ApprovalDb::SetUp();
    department(1, 2);
    department(2, {});
    // Both settings are written as upserts, so they hold whether or not the opened database
    // already has the rows. With quota_mode 'earned' as the stored value, traces() can later tell
    // whether a run left the mode changed.
    sql("INSERT INTO hr_department_approvers(department_id,user_no) VALUES(1,3);"
        "INSERT INTO app_settings(key,value) VALUES('approval_levels','2') ON CONFLICT(key) DO UPDATE SET value='2';"
        "INSERT INTO attendance_leave_types(code,label,payroll_as,quota_mode) VALUES('simx','測試假','other',"
        "'earned') ON CONFLICT(code) DO UPDATE SET quota_mode='earned';");
    for (std::int64_t n : {1, 2, 3, 5}) person(n, 1);
    person(6, 2);
    person(4);
    // Account numbers are ten times the person number. Person 4 is left out on purpose, which
    // gives EveryKindLeavesNoTrace an employee without a login.
    for (std::int64_t n : {1, 3, 5, 6}) account(10 * n, n);
    account(20, 2, true);
    account(90, {}, true);
    // Tests that do not call workflow(), such as EveryKindLeavesNoTrace, depend on these system
    // workflows for their steps.
    ASSERT_TRUE(db::ensure_system_workflows(*conn));
  }
  // A custom leave workflow for everybody: (name, approver kind, ref, final minutes).
  void workflow(std::string_view kind, const std::vector<StepRow>& rows) {
    // The steps below attach to this row through the fixed id 500, so a test calls this helper
    // once.
    ASSERT_TRUE(conn->execute("INSERT INTO approval_workflows(id,name,request_kind) VALUES(500,'自訂流程',?1)", kind));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& s = rows[i];
      // Steps are numbered from 1 in vector order, so the order of the rows is the order of
      // signing. In a StepRow, assigns_delegate sits between the ref and the final minutes, which
      // is why a limit is written as {name, kind, {}, false, 1200}.
      auto r = conn->execute("INSERT INTO approval_workflow_steps(workflow_id,step_no,step_name,approver_kind,"
                             "approver_ref,assigns_delegate,final_if_minutes_le) VALUES(500,?1,?2,?3,?4,?5,?6)",
                             static_cast<std::int64_t>(i + 1), s.name, s.kind, s.ref, s.assigns_delegate,
                             s.final_if_minutes_le);
      // A failed ASSERT leaves this helper but not the calling test, which then goes on with an
      // incomplete workflow.
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns json. A failed run is reported with its message and yields a null json.
  json run(SimulationInput in, bool at_filing = false) {
    auto r = simulate_workflow(*conn, in, at_filing);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : json{};
  }
  // Everything a run could leave behind.
  std::string traces() {
    // Sample requests are recognised by their reason text, while leave days, steps and approvals
    // are counted whole. The sqlite_sequence part catches rows that were inserted and then
    // deleted, because a delete does not turn the counter back as a rollback does. A NULL operand
    // makes the whole concatenation NULL, so the last two tables must not be empty.
    auto text = conn->query_value<std::string>(
        "SELECT (SELECT COUNT(*) FROM attendance_leave_requests WHERE reason='模擬')||','||"
        "(SELECT COUNT(*) FROM attendance_overtime_requests WHERE reason='模擬')||','||"
        "(SELECT COUNT(*) FROM attendance_corrections WHERE reason='模擬')||','||"
        "(SELECT COUNT(*) FROM attendance_personal_outings WHERE reason='模擬')||','||"
        "(SELECT COUNT(*) FROM attendance_after_hours_exemptions WHERE reason='模擬')||','||"
        "(SELECT COUNT(*) FROM attendance_leave_days)||','||(SELECT COUNT(*) FROM attendance_request_steps)||','||"
        "(SELECT COUNT(*) FROM attendance_request_approvals)||','||"
        "(SELECT group_concat(code||'='||quota_mode) FROM attendance_leave_types)||','||"
        "(SELECT group_concat(name||'='||seq) FROM sqlite_sequence)");
    EXPECT_TRUE(text);
    return text ? *text : "";
  }
};

// Persons 2 and 3 can both sign step 1, but step 2 belongs to the department manager, person 2.
// The rehearsal lets the same person sign first, so step 2 is skipped, and its note warns that it
// would need a signature had someone else approved step 1.
TEST_F(Simulate, SameSignerSkipsTheLaterStepAndSaysWhy) {
  workflow("leave", {{"主管", "manager"}, {"部門主管", "dept_manager", 1}});
  // Taken after workflow(), because the helper's own inserts may move the sequence counters.
  const auto before = traces();
  // traces() looks at tables alone, so the export queue is measured separately before and after
  // the run.
  const auto exports = punch_export::auto_export_queue().punch_day_count();
  const auto a = run({"leave", 1, "simx", 1});
  EXPECT_EQ(a["result"], "approved");
  EXPECT_EQ(a["blocked"], nullptr);
  EXPECT_EQ(a["has_login"], true);
  EXPECT_EQ(a["workflow"], "自訂流程");
  ASSERT_EQ(a["steps"].size(), 2u);
  const auto& first = a["steps"][0];
  const auto& second = a["steps"][1];
  EXPECT_EQ(first["status"], "approved");
  EXPECT_EQ(first["who"], json({"員工2", "員工3"}));
  EXPECT_EQ(first["notes"], json::array());
  EXPECT_EQ(second["status"], "skipped");
  EXPECT_EQ(second["note"], "同一人已於第 1 關核准");
  EXPECT_EQ(second["notes"], json({"第 1 關若由其他人核准，這一關就要簽"}));
  EXPECT_EQ(second["fix"], nullptr);
  EXPECT_EQ(traces(), before) << "nothing of the sample stays";
  EXPECT_EQ(punch_export::auto_export_queue().punch_day_count(), exports);
  EXPECT_TRUE(attendance_policy::webhook_queue_idle());
}

// Every request kind goes through the system workflows for person 5, and one comparison after the
// loops covers all of these runs together.
TEST_F(Simulate, EveryKindLeavesNoTrace) {
  const auto before = traces();
  for (std::string kind : {"overtime", "correction", "outing", "ot_exempt", "leave"}) {
    const auto a = run({kind, 5, "simx", 1});
    EXPECT_EQ(a["ok"], true) << kind;
    EXPECT_EQ(a["result"], "approved") << kind;
  }
  // The fixture grants no quota for these types, yet three days of each must still come out
  // approved.
  for (std::string type : {"annual", "sick", "menstrual"}) {
    const auto a = run({"leave", 5, type, 3});
    EXPECT_EQ(a["result"], "approved") << type << " has no quota in a rehearsal";
  }
  EXPECT_EQ(traces(), before);
  // Person 4 has no department, so no department manager can be found. The step falls back to
  // attendance staff, the note says so, and fix points to the departments.
  const auto none = run({"overtime", 4, "", 1});
  EXPECT_EQ(none["has_login"], false) << "an employee without an account is still simulated";
  EXPECT_EQ(none["steps"][0]["notes"], json({"找不到部門主管，改由考勤人員簽核"}));
  EXPECT_EQ(none["steps"][0]["fix"], "departments");
  // Kinds are matched with case, so "Leave" is refused as an invalid type. Person 999 does not
  // exist and ends in the general failure message.
  for (auto [in, message] : {std::pair{SimulationInput{"Leave", 1, "", 1}, "申請類型無效"},
                             std::pair{SimulationInput{"overtime", 999, "", 1}, "模擬失敗"}}) {
    auto r = simulate_workflow(*conn, in, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
  // Refused runs must leave the tables as they were, just like successful ones.
  EXPECT_EQ(traces(), before);
}

TEST_F(Simulate, LayeredDecisionCountsTheSampleDays) {
  // The limit on step 1 is 1,200 minutes, shown in the note as 1200 / 60 = 20.0 hours.
  workflow("leave", {{"主管", "manager", {}, false, 1200}, {"人資", "staff"}});
  // 2.5 days are three sample days of 1, 1 and 0.5 units: 1,200 minutes.
  const auto ends = run({"leave", 1, "simx", 2.5});
  EXPECT_EQ(ends["workflow"], "自訂流程");
  EXPECT_EQ(ends["steps"][0]["notes"], json({"請假不超過 20.0 小時，在這一關直接結案"}));
  // A step made needless by an early final decision is cancelled, unlike the same-signer case,
  // where it is skipped.
  EXPECT_EQ(ends["steps"][1]["status"], "cancelled");
  // The limit is inclusive: 2.5 days is exactly 1,200 minutes and ends at step 1, while 2.6 days
  // is over it and goes on to step 2.
  const auto goes_on = run({"leave", 1, "simx", 2.6});
  EXPECT_EQ(goes_on["steps"][0]["notes"], json::array());
  EXPECT_EQ(goes_on["steps"][1]["status"], "approved");
}

TEST_F(Simulate, BlockedStepsAndWhatToFix) {
  // Nobody in the fixture holds position 77, so the step has no possible signer.
  workflow("overtime", {{"課長", "position", 77}});
  const auto a = run({"overtime", 1, "", 1});
  // A blocked flow is still a successful simulation: run() gets a value, the result stays pending,
  // and the message carries the step number and name.
  EXPECT_EQ(a["blocked"], "流程第 1 關「課長」目前找不到簽核人，請洽考勤管理者");
  EXPECT_EQ(a["result"], "pending");
  EXPECT_EQ(a["steps"][0]["missing"], true);
  EXPECT_EQ(a["steps"][0]["fix"], "accounts");
  EXPECT_EQ(a["steps"][0]["who"], json::array());
}

TEST_F(Simulate, DeputyNamedAtFilingOnTheSecondRun) {
  workflow("leave", {{"職代", "delegate"}, {"主管", "manager"}});
  // Called directly because run() would report the expected error as a test failure. The deputy
  // step comes first, so no earlier signer could have named a deputy.
  auto first = simulate_workflow(*conn, {"leave", 1, "simx", 1}, false);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message.find("職務代理人"), std::string::npos) << first.error().message;
  const auto before = traces();
  // With at_filing set, the applicant names the deputy when filing, which gives step 1 its signer.
  const auto second = run({"leave", 1, "simx", 1}, true);
  // Persons 2 and 3 sign the manager step, so 5 of the same department comes first.
  EXPECT_EQ(second["delegate"], json({{"by_applicant", true}, {"name", "員工5"}}));
  EXPECT_EQ(second["steps"][0]["who"], json({"員工5"}));
  EXPECT_EQ(second["result"], "approved");
  EXPECT_EQ(traces(), before);
}

TEST_F(Simulate, DeputyNamedByASigner) {
  // The fourth value sets assigns_delegate on the manager step, so its signer names the deputy
  // before step 2 needs one. That is why this run succeeds without at_filing and by_applicant is
  // false.
  workflow("leave", {{"主管", "manager", {}, true}, {"職代", "delegate"}});
  const auto a = run({"leave", 1, "simx", 1});
  EXPECT_EQ(a["delegate"], json({{"by_applicant", false}, {"name", "員工5"}}));
  EXPECT_EQ(a["result"], "approved");
}

}  // namespace
}  // namespace veko::approval_simulate
