// The waiting line of pending requests.
#include "attendance_requests/queue_inbox.h"

#include <gtest/gtest.h>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_flow_rules/approval_seed.h"
#include "approval_flow_rules/step_engine.h"
#include "db/request_workflows.h"

namespace veko::requests {
namespace {

// Person 1 (account 10) in department 1 with approvers 2 and 3 (accounts 20,
// 30); person 4 (account 40) without department; 90 is attendance staff.
class PendingLabel : public test::ApprovalDb {
 protected:
  // The department's manager is person 2 and person 3 is an additional approver, so a department
  // step has two possible signers. The setting is written as an upsert because its key may already
  // exist. Account 90 belongs to no person.
  void SetUp() override {
    ApprovalDb::SetUp();
    department(1, 2);
    sql("INSERT INTO hr_department_approvers(department_id,user_no) VALUES(1,3);"
        "INSERT INTO hr_positions(id,name) VALUES(8,'課長');"
        "INSERT INTO app_settings(key,value) VALUES('approval_levels','2') ON CONFLICT(key) DO UPDATE SET value='2';");
    person(1, 1);
    person(2, 1);
    person(3, 1);
    person(4);
    for (std::int64_t n : {1, 2, 3, 4}) account(10 * n, n);
    account(90, {}, true);
    ASSERT_TRUE(db::ensure_system_workflows(*conn));
  }
  // Folds the three outcomes into one string, so a failed lookup shows its error text in the
  // comparison and a request with nothing pending reads "(none)".
  std::string label(std::string_view kind = "leave", std::int64_t id = 1) {
    auto r = pending_step_label(*conn, kind, id);
    if (!r) return r.error().message;
    return r->value_or("(none)");
  }
};

TEST_F(PendingLabel, DefaultTwoLevelFlow) {
  leave(1, 1, 10);
  ASSERT_TRUE(approval::start_request_approval(*conn, "leave", 1));
  EXPECT_EQ(label(), "待主管審核（員工2、員工3）");
  // One of the two signers is enough: after account 20 approves, the label moves on to attendance
  // staff without waiting for person 3.
  ASSERT_TRUE(approval::approve_request_step(*conn, "leave", 1, 20, 20, "approved", "", std::nullopt, std::nullopt));
  EXPECT_EQ(label(), "主管已核准，待考勤人員最後審核");
  ASSERT_TRUE(approval::approve_request_step(*conn, "leave", 1, 90, 90, "approved", "", std::nullopt, std::nullopt));
  EXPECT_EQ(label(), "(none)");
  EXPECT_EQ(label("leave", 99), "(none)");
}

TEST_F(PendingLabel, StaffFallbackAndStepsWithoutSigners) {
  // Person 4 has no department and so no manager to ask, which sends the manager step to
  // attendance staff.
  leave(1, 4, 40);
  steps("leave", 1, {{"主管", "manager"}});
  EXPECT_EQ(label(), "待考勤人員審核");
  leave(2, 2, 20);  // the manager's only signer of department 1 besides 3 is 2 himself
  // Nobody holds position 8, so the step has no signer.
  steps("leave", 2, {{"課長", "position", 8}});
  EXPECT_EQ(label("leave", 2), "待第 1 關「課長」（目前沒有簽核人，已提醒考勤管理者）");
  // Without person 3 the only approver left is the manager, who is the applicant.
  ASSERT_TRUE(conn->execute("DELETE FROM hr_department_approvers"));
  steps("leave", 2, {{"部門主管", "dept_manager", 1}});
  EXPECT_EQ(label("leave", 2), "待第 1 關「部門主管」（目前沒有簽核人，已提醒考勤管理者）");
}

TEST_F(PendingLabel, StaffStepInsideALongerFlow) {
  const db::RequestStep third{3, "人資", "staff", {}, {}, false, {}, {}, "active", {}, "", {}, {}};
  EXPECT_EQ(step_status_label("staff", third, {}, 4), "前面關卡已核准，待考勤人員審核（第 3 關「人資」）");
  // The wording follows the kind passed as first argument, even though the step itself says staff.
  EXPECT_EQ(step_status_label("position", third, {"甲"}, 4), "待第 3 關「人資」（甲）");
}

}  // namespace
}  // namespace veko::requests
