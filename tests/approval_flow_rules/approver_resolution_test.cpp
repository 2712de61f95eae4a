// Who may sign a step, and the flow check at filing.
#include "approval_flow_rules/approver_resolution.h"

#include <gtest/gtest.h>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_seed.h"

namespace veko::approval {
namespace {

using Ids = std::vector<std::int64_t>;

// Department 1 (active, manager 2, extra approver 4) and department 2
// (inactive, manager 3, extra approver 4); position 7 held by 5 (active) and
// 6 (inactive); account 10n belongs to person n, 90 is attendance staff.
class Resolution : public test::ApprovalDb {
 protected:
  // Person 9 has neither department nor account, and position 8 has no holder; these supply the
  // cases where nobody is found. Account 70 is disabled and belongs to no person.
  void SetUp() override {
    ApprovalDb::SetUp();
    department(1, 2);
    department(2, 3, false);
    sql("INSERT INTO hr_positions(id,name) VALUES(7,'組長'),(8,'課長');"
        "INSERT INTO hr_department_approvers(department_id,user_no) VALUES(1,4),(2,4);");
    person(1, 1);
    person(2, 1);
    person(3, 2);
    person(4, 2);
    person(5, {}, 7);
    person(6, {}, 7, "inactive");
    person(9);
    for (std::int64_t n : {1, 2, 3, 4, 5, 6}) account(10 * n, n);
    account(90, {}, true);
    account(70, {}, false, false);
    leave(1, 1, 10);
  }
  // Resolves a step that need not be stored, against a stored leave; by default leave 1, filed by
  // person 1 of department 1.
  StepApprovers resolve(const db::RequestStep& s, std::int64_t leave_id = 1) {
    auto r = dept_approver_accounts(*conn, context_of("leave", leave_id), s);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : StepApprovers{};
  }
  // Turns the result into text, with an empty string for a flow that passes, so that cases can be
  // compared as plain messages.
  std::string check(std::int64_t leave_id) {
    auto r = validate_request_flow(*conn, "leave", leave_id);
    return r ? "" : r.error().message;
  }
};

// The lists are compared element by element, so the expected ids also fix their order.
TEST_F(Resolution, EachApproverKind) {
  EXPECT_EQ(resolve(step("dept_manager", 1)).accounts, (Ids{20, 40}));
  // An inactive department keeps its extra approvers but not its manager.
  EXPECT_EQ(resolve(step("dept_manager", 2)).accounts, (Ids{40}));
  // Without a department reference the step finds nobody; it does not fall back to the applicant's
  // department.
  EXPECT_EQ(resolve(step("dept_manager")).accounts, Ids{});
  // The inactive holder drops out.
  EXPECT_EQ(resolve(step("position", 7)).accounts, (Ids{50}));
  EXPECT_EQ(resolve(step("staff")).accounts, (Ids{90}));
  // This kind needs no reference: it follows the applicant, person 1, to department 1 and finds
  // manager 2 and extra approver 4.
  auto manager = resolve(step("manager"));
  EXPECT_EQ(manager.accounts, (Ids{20, 40}));
  EXPECT_EQ(manager.effective_kind, "manager");
}

TEST_F(Resolution, ManagerStepWithoutApproversTurnsStaff) {
  // Person 9 has no department, so there is no manager to find.
  leave(2, 9, 10);
  auto r = resolve(step("manager"), 2);
  EXPECT_EQ(r.accounts, (Ids{90}));
  EXPECT_EQ(r.effective_kind, "staff");
}

TEST_F(Resolution, DisabledAssigneeOrDeputyGivesNobody) {
  auto s = step("position", 7);
  // The assignee replaces the position's holders: account 50 could sign for position 7, yet the
  // disabled account 70 leaves the step with nobody.
  s.assignee_account_id = 70;
  auto r = resolve(s);
  EXPECT_EQ(r.accounts, Ids{});
  EXPECT_TRUE(r.account_disabled);

  // 105 is the identity of person 5, whose account is 50.
  leave(2, 1, 10, 105);
  EXPECT_EQ(resolve(step("delegate"), 2).accounts, (Ids{50}));
  ASSERT_TRUE(conn->execute("UPDATE auth_accounts SET enabled=0 WHERE id=50"));
  r = resolve(step("delegate"), 2);
  EXPECT_EQ(r.accounts, Ids{});
  EXPECT_TRUE(r.account_disabled);
}

TEST_F(Resolution, ApplicantAccountsAreLeftOut) {
  // Person 2 manages department 1 and files here, so account 20 drops out and 40 remains.
  leave(2, 2, 20);
  auto others = approver_accounts_except_applicant(*conn, context_of("leave", 2), step("dept_manager", 1));
  ASSERT_TRUE(others);
  EXPECT_EQ(*others, (Ids{40}));
  // Neither person 9 nor the filing account 90 is among the approvers, so the list stays whole.
  leave(3, 9, 90);
  others = approver_accounts_except_applicant(*conn, context_of("leave", 3), step("dept_manager", 1));
  EXPECT_EQ(*others, (Ids{20, 40}));
}

// Leave 1 names no deputy, leave 2 an external one, and leave 3 person 6, whose account is
// disabled here. A flow passes when a fallback account covers an empty position, when an earlier
// step assigns the deputy, or when the deputy step of an external deputy names a position that
// somebody holds.
TEST_F(Resolution, FlowCheckMessages) {
  leave(2, 1, 10, {}, "外包王先生");
  leave(3, 1, 10, 106);
  ASSERT_TRUE(conn->execute("UPDATE auth_accounts SET enabled=0 WHERE id=60"));
  struct Case {
    std::int64_t leave;
    std::vector<StepRow> flow;
    std::string message;
  } cases[] = {
      {1, {{"主管", "manager"}, {"課長", "position", 8}}, "流程第 2 關「課長」目前找不到簽核人，請洽考勤管理者"},
      {1, {{"課長", "position", 8, false, {}, 90}}, ""},
      {1, {{"代理", "delegate"}}, "此流程第 1 關「代理」需要職務代理人同意，請指定職務代理人"},
      {1, {{"主管", "manager", {}, true}, {"代理", "delegate"}}, ""},
      {2, {{"代理", "delegate", 8}}, "流程第 1 關「代理」的代確認職位目前沒有人，請洽考勤管理者"},
      {2, {{"代理", "delegate", 7}}, ""},
      {2, {{"主管", "manager"}}, "這個流程不接受外部職代，請改選本單位的職務代理人"},
      {2, {{"代理", "delegate"}}, "這個流程不接受外部職代，請改選本單位的職務代理人"},
      {3, {{"代理", "delegate"}}, "職務代理人還沒有可用的登入帳號，無法登入按同意"},
  };
  // steps replaces the flow each time, so cases that share a leave do not affect each other.
  for (const auto& c : cases) {
    steps("leave", c.leave, c.flow);
    EXPECT_EQ(check(c.leave), c.message) << c.flow.back().name;
  }
}

TEST_F(Resolution, ManagerFallingBackToStaffPassesWithoutStaff) {
  // Takes away the one attendance account. The manager step of person 9 then turns to staff and
  // finds nobody, but the check still lets the request through.
  ASSERT_TRUE(conn->execute("DELETE FROM auth_account_groups WHERE account_id=90"));
  leave(2, 9, 10);
  steps("leave", 2, {{"主管", "manager"}});
  EXPECT_EQ(check(2), "");
}

}  // namespace
}  // namespace veko::approval
