// System workflows, the copy of a workflow into request steps, the next-step
// activation, the step readers and the closing notes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/open.h"
#include "db/request_steps.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"
#include "db/settings.h"
#include "raw_db.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

// Each test gets its own database file, opened through open_database so that the system workflows
// exist from the start. Requests are inserted as bare rows, which leaves the creation of their
// steps to the test. dir is declared before conn, so the connection closes before the directory
// object is destroyed.
class WorkflowStepsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Connection conn = std::move(*open_database(dir.file("w.db")));

  void sql(const std::string& s) { ASSERT_TRUE(conn.exec_script(s)) << s; }
  std::string rows(const std::string& s) { return test::rows_of(conn, s); }
  // Inserts a leave of user 1 without any steps. stage and external are the columns the step copy
  // reacts to; created_at at 09:00:00 comes back in the tests as the activation time of the first
  // step.
  void leave(int id, int stage = 1, std::string_view external = "") {
    sql(fmt::format("INSERT INTO attendance_leave_requests(id,user_no,start_date,end_date,leave_type,reason,"
                    "requested_by,created_at,stage,delegate_external) VALUES({},1,'2026-03-02','2026-03-02','sick',"
                    "'看診',1,'2026-03-01 09:00:00',{},'{}');",
                    id, stage, external));
  }
  // Inserts a pending overtime request of user 1, created at 17:00:00, the time expected later as
  // the activation of its first step.
  void overtime(int id) {
    sql(fmt::format("INSERT INTO attendance_overtime_requests(id,user_no,work_date,start_time,end_time,reason,"
                    "status,requested_by,created_at) VALUES({},1,'2026-03-03','18:00','20:00','上線','pending',1,"
                    "'2026-03-03 17:00:00');",
                    id));
  }
  std::int64_t system_id(std::string_view kind) { return system_workflow(conn, kind).value().id; }
  // Replaces the system workflow's steps and marks it edited.
  void custom_steps(std::string_view kind, const std::string& values) {
    // values is itself a format pattern in which {0} stands for the workflow id. The inner format
    // fills it in first and its result becomes {1} of the outer script: with id 4, "({0},3,...)"
    // turns into "(4,3,...)". fmt::runtime is needed because the pattern is not known at compile
    // time.
    const auto id = system_id(kind);
    sql(fmt::format("UPDATE approval_workflows SET custom=1 WHERE id={0};"
                    "DELETE FROM approval_workflow_steps WHERE workflow_id={0};"
                    "INSERT INTO approval_workflow_steps(workflow_id,step_no,step_name,approver_kind,approver_ref) "
                    "VALUES{1};",
                    id, fmt::format(fmt::runtime(values), id)));
  }
};

TEST_F(WorkflowStepsTest, FiveSystemWorkflowsFollowTheLevelsSetting) {
  // Nothing has been set up here beyond opening the database, so these five rows come from the
  // open itself.
  EXPECT_EQ(rows("SELECT name,request_kind,sort_order FROM approval_workflows WHERE is_system=1 ORDER BY id"),
            "預設請假流程|leave|1000\n預設加班流程|overtime|1000\n預設補打卡流程|correction|1000\n"
            "預設外出流程|outing|1000\n預設免延長加班流程|ot_exempt|1000\n");
  const std::string steps =
      "SELECT w.request_kind,s.step_no,s.step_name,s.approver_kind FROM approval_workflow_steps s "
      "JOIN approval_workflows w ON w.id=s.workflow_id WHERE w.request_kind IN ('leave','outing') "
      "ORDER BY w.id,s.step_no";
  // With the default of one level a leave needs only the manager, while an outing has a single
  // staff step.
  EXPECT_EQ(rows(steps), "leave|1|主管審核|manager\nouting|1|人事審核|staff\n");

  // The setting is written before ensure_system_workflows, which brings the steps in line with it.
  // Leave gains a staff step; outing stays at one step, as it does not depend on the levels.
  ASSERT_TRUE(write_setting(conn, "approval_levels", "2"));
  ASSERT_TRUE(ensure_system_workflows(conn));
  EXPECT_EQ(rows(steps), "leave|1|主管審核|manager\nleave|2|考勤人員審核|staff\nouting|1|人事審核|staff\n");

  // Back to one level: the edited workflow keeps its second step.
  sql(fmt::format("UPDATE approval_workflows SET custom=1 WHERE id={}", system_id("leave")));
  // Leave now has custom=1, so going back to one level must not delete its second step. Workflows
  // without that mark still follow the setting.
  ASSERT_TRUE(write_setting(conn, "approval_levels", "1"));
  ASSERT_TRUE(ensure_system_workflows(conn));
  EXPECT_EQ(rows(steps), "leave|1|主管審核|manager\nleave|2|考勤人員審核|staff\nouting|1|人事審核|staff\n");
  // Overtime was never marked as edited and therefore ends with one step again.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM approval_workflow_steps s JOIN approval_workflows w ON w.id=s.workflow_id "
                 "WHERE w.request_kind='overtime'"),
            "1\n");
  // Running ensure_system_workflows repeatedly must update the existing system workflows and not
  // add further ones.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM approval_workflows WHERE is_system=1"), "5\n");
}

TEST_F(WorkflowStepsTest, LegacyStageTwoKeepsItsFirstLevelApproved) {
  // A request already at stage 2 but without steps. Its only trace of the first level is the
  // approval log, which holds two approvals for stage 1.
  leave(1, 2);
  sql("INSERT INTO attendance_request_approvals(kind,request_id,stage,decision,actor_id,at) VALUES"
      "('leave',1,1,'approved',7,'2026-03-01 10:00:00'),('leave',1,1,'approved',7,'2026-03-01 11:30:00');");
  ASSERT_TRUE(create_request_steps(conn, "leave", 1).value());
  // Step 1 is copied as approved, without an actor or an activation time. Step 2 becomes active
  // from the later of the two logged approvals, 11:30:00 and not 10:00:00.
  EXPECT_EQ(rows("SELECT step_no,step_name,approver_kind,status,COALESCE(acted_by,'-'),COALESCE(activated_at,'-') "
                 "FROM attendance_request_steps WHERE kind='leave' AND request_id=1 ORDER BY step_no"),
            "1|主管審核|manager|approved|-|-\n2|考勤人員審核|staff|active|-|2026-03-01 11:30:00\n");
  EXPECT_EQ(rows("SELECT workflow_name FROM attendance_leave_requests WHERE id=1"), "預設請假流程\n");
  EXPECT_FALSE(create_request_steps(conn, "leave", 1).value()) << "a second copy is never made";
  // An unknown request, a cancellation that does not exist and a kind in the wrong case all give a
  // plain false, not an error.
  EXPECT_FALSE(create_request_steps(conn, "leave", 99).value());
  EXPECT_FALSE(create_request_steps(conn, "leave_cancel", 1).value());
  EXPECT_FALSE(create_request_steps(conn, "Leave", 1).value());
}

TEST_F(WorkflowStepsTest, StepsAreRenumberedAndDelegateRefsKeptOnlyForExternalDelegates) {
  // The step numbers 2, 5 and 7 have gaps on purpose: the copies must be numbered 1, 2 and 3. The
  // delegate step carries the reference 55 to show when a copy keeps it.
  custom_steps("leave", "({0},2,'代理人','delegate',55),({0},5,'主管','manager',NULL),({0},7,'人事','staff',NULL)");
  custom_steps("overtime", "({0},3,'代理人','delegate',55)");
  // Only this leave names an external delegate, so only its first step keeps 55. Leave 2 and the
  // overtime request get the same kind of step with an empty reference.
  leave(1, 1, "外包王先生");
  leave(2);
  overtime(3);
  ASSERT_TRUE(create_request_steps(conn, "leave", 1).value());
  ASSERT_TRUE(create_request_steps(conn, "leave", 2).value());
  ASSERT_TRUE(create_request_steps(conn, "overtime", 3).value());
  EXPECT_EQ(rows("SELECT kind,request_id,step_no,step_name,COALESCE(approver_ref,'-'),status,"
                 "COALESCE(activated_at,'-') FROM attendance_request_steps ORDER BY kind,request_id,step_no"),
            "leave|1|1|代理人|55|active|2026-03-01 09:00:00\nleave|1|2|主管|-|waiting|-\nleave|1|3|人事|-|waiting|-\n"
            "leave|2|1|代理人|-|active|2026-03-01 09:00:00\nleave|2|2|主管|-|waiting|-\nleave|2|3|人事|-|waiting|-\n"
            "overtime|3|1|代理人|-|active|2026-03-03 17:00:00\n");
}

// Follows one leave through a two-level workflow: the copy activates step 1, its approval is
// recorded, step 2 is activated, and then the readers are asked for the whole trail.
TEST_F(WorkflowStepsTest, ActivationMovesTheStageAndReadersSeeTheTrail) {
  ASSERT_TRUE(write_setting(conn, "approval_levels", "2"));
  ASSERT_TRUE(ensure_system_workflows(conn));
  // Account 7 belongs to a person with a name. Account 8 belongs to a person whose name is empty,
  // so its shown name has to fall back to the username hr.
  sql("INSERT INTO users(user_no,name) VALUES(1,'王小明'),(2,'');"
      "INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(7,'boss','x','viewer'),(8,'hr','x','viewer');"
      "INSERT INTO auth_account_people(account_id,user_no) VALUES(7,1),(8,2);");
  leave(1);
  ASSERT_TRUE(create_request_steps(conn, "leave", 1).value());
  EXPECT_EQ(active_request_step(conn, "leave", 1).value()->step_no, 1);

  // activate_next_step does not record a decision, so the approval is written first. The condition
  // on step_no alone is enough because this is the only request with steps.
  sql("UPDATE attendance_request_steps SET status='approved',acted_by=7,acted_at='2026-03-01 10:00:00' "
      "WHERE step_no=1");
  // The last argument is the step just finished; the result is the number of the step that became
  // active. The request row's stage moves along with it, from 1 to 2.
  EXPECT_EQ(activate_next_step(conn, "leave", 1, 1).value(), std::optional<std::int64_t>(2));
  EXPECT_EQ(rows("SELECT stage FROM attendance_leave_requests WHERE id=1"), "2\n");
  auto active = active_request_step(conn, "leave", 1).value();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->step_name, "考勤人員審核");
  EXPECT_TRUE(active->activated_at);
  // After the last step there is nothing to activate. That is a successful call with an empty
  // optional, which callers must tell apart from an error.
  EXPECT_EQ(activate_next_step(conn, "leave", 1, 2).value(), std::nullopt);

  auto steps = request_steps(conn, "leave", 1).value();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].acted_by, std::optional<std::int64_t>(7));
  const std::string json = request_steps_json(conn, "leave", 1).value();
  // Only the beginning is compared. The text stops inside step 2 because that step was activated
  // during the test and its time is not fixed. The keys of each object come in alphabetical order.
  EXPECT_TRUE(json.starts_with(
            R"([{"acted_at":"2026-03-01 10:00:00","acted_by":7,"activated_at":"2026-03-01 09:00:00","actor":"王小明",)"
            R"("approver_kind":"manager","note":"","status":"approved","step_name":"主管審核","step_no":1},{"acted_at":null)"))
      << json;
  // Names come back in the order of the ids asked for, and the unknown account 99 is left out, so
  // the result can be shorter than the input.
  EXPECT_EQ(account_display_name(conn, {8, 99, 7}).value(), (std::vector<std::string>{"hr", "王小明"}));
  EXPECT_TRUE(request_steps(conn, "overtime", 1).value().empty());
}

TEST_F(WorkflowStepsTest, ClosingNotesNameHowTheRequestEnded) {
  // Three steps, so that each request closes with one active step and two waiting ones and the
  // notes of both sorts can be compared.
  custom_steps("overtime", "({0},1,'一','manager',NULL),({0},2,'二','manager',NULL),({0},3,'三','staff',NULL)");
  for (int id : {1, 2, 3}) {
    overtime(id);
    ASSERT_TRUE(create_request_steps(conn, "overtime", id).value());
  }
  // The requests differ in how they end: a normal approval, an approval with the last flag set,
  // and a withdrawal with a note of its own.
  ASSERT_TRUE(close_request_steps(conn, "overtime", 1, "approved", 9, "", false));
  ASSERT_TRUE(close_request_steps(conn, "overtime", 2, "approved", 9, "", true));
  ASSERT_TRUE(close_request_steps(conn, "overtime", 3, "withdrawn", 1, "申請人撤回", false));
  // An approval marks the active step approved by account 9 and cancels the waiting ones with a
  // note naming step 1 as the closing step. The flag only adds a note to the approved step. A
  // withdrawal cancels the active step too, keeping actor 1 and the given note there, while the
  // waiting steps get the general withdrawal note and no actor.
  EXPECT_EQ(rows("SELECT request_id,step_no,status,COALESCE(acted_by,'-'),note FROM attendance_request_steps "
                 "ORDER BY request_id,step_no"),
            "1|1|approved|9|\n1|2|cancelled|-|依分層決行於第 1 關結案\n1|3|cancelled|-|依分層決行於第 1 關結案\n"
            "2|1|approved|9|考勤人員直接處理\n2|2|cancelled|-|依分層決行於第 1 關結案\n"
            "2|3|cancelled|-|依分層決行於第 1 關結案\n"
            "3|1|cancelled|1|申請人撤回\n3|2|cancelled|-|申請已撤回\n3|3|cancelled|-|申請已撤回\n");
}

TEST_F(WorkflowStepsTest, RequestTablesAndOverdueDays) {
  struct Kind {
    const char* kind;
    const char* table;
  } kinds[] = {{"leave_cancel", "attendance_leave_cancellations"},
               {"leave", "attendance_leave_requests"},
               {"ot_exempt", "attendance_after_hours_exemptions"},
               {"outing", "attendance_personal_outings"}};
  for (const auto& k : kinds) EXPECT_EQ(request_table(k.kind).value(), k.table) << k.kind;
  // The kind must match exactly. Case and trailing spaces are not normalised, and an empty kind is
  // refused like an unknown one.
  for (const char* bad : {"Leave", "", "leave "}) EXPECT_EQ(request_table(bad).error().message, "申請類型無效") << bad;

  EXPECT_EQ(approval_overdue_days_setting(conn).value(), 2);
  // Whole numbers from 1 to 30 are accepted, with an optional plus sign. Everything else falls
  // back to 2 without an error: 30 stays 30 but 31 gives 2, and so do a leading space, a minus
  // sign, a lone plus and an empty text.
  struct Case {
    const char* stored;
    int days;
  } cases[] = {{"7", 7}, {"+7", 7}, {"30", 30}, {"1", 1}, {"0", 2}, {"31", 2}, {"abc", 2},
               {" 7", 2}, {"-7", 2}, {"+", 2}, {"", 2}};
  for (const auto& c : cases) {
    ASSERT_TRUE(write_setting(conn, "approval_overdue_days", c.stored));
    EXPECT_EQ(approval_overdue_days_setting(conn).value(), c.days) << "'" << c.stored << "'";
  }
}

}  // namespace
}  // namespace veko::db
