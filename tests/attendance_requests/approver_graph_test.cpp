// Who approves whom: the resolution rule over a small organisation, in its
// graph and database forms, and who signs a step.
#include "attendance_requests/approver_graph.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/open.h"
#include "clock/clock.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::requests {
namespace {

// Checks who approves a person's requests and which accounts may sign a single step. The fixture
// builds a small organisation from departments, people and their accounts, and of() asks for the
// approvers both through the map of everybody and directly for one person. The later tests load a
// graph and resolve steps by kind, leave out signers who are away and fill a temporary table. Rows
// go in before the graph is loaded or the question is asked.
class ApproverGraphTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  db::Connection conn = std::move(*db::open_database(dir.file("g.sqlite")));

  // ASSERT_TRUE returns only from this helper, not from the test that called it, so the message
  // carries the script that failed.
  void sql(const std::string& s) {
    auto r = conn.exec_script(s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }
  // Person n with a current identity, optionally in a department, and an
  // account (id = 100 + n) linked to them.
  void person(int n, std::optional<int> department = std::nullopt, bool enabled = true) {
    sql(fmt::format("INSERT INTO users(user_no,name) VALUES({0},'p{0}');"
                    "INSERT INTO person_identity(id,user_no) VALUES({0},{0});"
                    "INSERT INTO auth_accounts(id,username,password_hash,role,enabled) "
                    "VALUES({1},'a{0}','x','viewer',{2});"
                    "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES({1},{0},{0});",
                    n, 100 + n, enabled ? 1 : 0));
    // Without a department no assignment row is written, so such a person is reached only through
    // their account, by an include, an override or a named assignee, for example.
    if (department)
      sql(fmt::format("INSERT INTO hr_person_assignments(person_id,department_id,effective_from) "
                      "VALUES({},{},'2026-01-01');",
                      n, *department));
  }
  void department(int id, std::optional<int> parent, std::optional<int> manager) {
    sql(fmt::format("INSERT INTO hr_departments(id,name,parent_id,manager_user_no) VALUES({},'d{}',{},{});", id,
                    id, parent ? std::to_string(*parent) : "NULL", manager ? std::to_string(*manager) : "NULL"));
  }
  // Both forms of the rule must agree on every case.
  std::vector<std::int64_t> of(int user_no) {
    // A person with nobody above them must come out as an empty list in both forms.
    auto map = approval_team_map(conn);
    EXPECT_TRUE(map);
    auto direct = approvers_for_person(conn, user_no);
    EXPECT_TRUE(direct);
    EXPECT_EQ(*direct, (*map)[user_no]) << "user " << user_no;
    return (*map)[user_no];
  }
};

TEST_F(ApproverGraphTest, OverridesIncludesAndTheDepartmentChain) {
  // Departments name their managers before those people are inserted, so foreign keys have to be
  // off while the organisation is built.
  sql("PRAGMA foreign_keys=OFF;");
  department(1, std::nullopt, 1);  // the top, led by person 1
  department(2, 1, 2);             // led by person 2
  person(1, 1);
  person(2, 2);
  person(3, 2);
  person(4, std::nullopt);
  person(5, std::nullopt, false);

  // A member's approver is the department's manager; the manager's own is the
  // first department above.
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{102}));
  // Person 2 leads department 2 and cannot approve themself there, so the walk goes on to
  // department 1 and finds account 101.
  EXPECT_EQ(of(2), (std::vector<std::int64_t>{101}));
  // Person 1 leads the top department and nothing lies above it, so nobody is left.
  EXPECT_EQ(of(1), (std::vector<std::int64_t>{}));

  // Included accounts add to the chain; an override wins alone.
  sql("INSERT INTO approval_people(account_id,user_no,mode) VALUES(104,3,'include');");
  // Person 4 has no department; the include row alone brings in account 104.
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{102, 104}));
  sql("INSERT INTO approval_overrides(user_no,account_id) VALUES(3,101);");
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{101}));
  // An override to a disabled account falls through.
  sql("UPDATE approval_overrides SET account_id=105 WHERE user_no=3;");
  // Account 105 belongs to person 5 and is disabled, so the result is the same as without an
  // override.
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{102, 104}));

  // An exclusion takes the manager out of the department rule only; the chain
  // goes on upwards.
  sql("INSERT INTO approval_people(account_id,user_no,mode) VALUES(102,3,'exclude');");
  // With 102 excluded, department 2 offers nobody and the walk reaches 101 in department 1. The
  // included 104 is not affected.
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{101, 104}));
  sql("UPDATE approval_overrides SET account_id=102 WHERE user_no=3;");
  // The exclusion does not reach the override: account 102 is barred from the department rule, yet
  // wins when it is named directly.
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{102}));
}

TEST_F(ApproverGraphTest, LoopsEndAndLongChainsAreCut) {
  sql("PRAGMA foreign_keys=OFF;");
  // A loop: 20's parent is 21, 21's parent is 20, nobody leads them.
  department(20, 21, std::nullopt);
  department(21, 20, std::nullopt);
  person(1, 20);
  // The walk must end by itself although each department has a parent and none has a manager.
  EXPECT_EQ(of(1), (std::vector<std::int64_t>{}));

  // Eleven levels: 30 (top, led by person 2) ... 40 (bottom, person 3 works there).
  for (int d = 30; d <= 40; ++d) department(d, d == 30 ? std::nullopt : std::optional<int>(d - 1), d == 30 ? std::optional<int>(2) : std::nullopt);
  person(2, 30);
  person(3, 40);
  // Ten departments are looked at, counting the person's own. From 40 these are 40 down to 31, and
  // none of them has a manager; department 30 would be the eleventh.
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{})) << "the eleventh department is not reached";
  // One level higher, the ten departments are 39 down to 30, so the manager of 30 is just reached.
  sql("UPDATE hr_person_assignments SET department_id=39 WHERE person_id=3;");
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{102}));
}

TEST_F(ApproverGraphTest, AManagerOfTwoLevelsIsApprovedAboveBoth) {
  sql("PRAGMA foreign_keys=OFF;");
  department(1, std::nullopt, 9);
  department(2, 1, 1);
  department(3, 2, 1);
  person(1, 3);
  person(4, 3);
  person(9, 1);
  // Person 1 leads both 3 and 2, so the walk passes both and stops at department 1, led by person
  // 9.
  EXPECT_EQ(of(1), (std::vector<std::int64_t>{109}));
  EXPECT_EQ(of(4), (std::vector<std::int64_t>{101}));
  // A department approver counts as a member: the chain starts above it too.
  sql("INSERT INTO hr_department_approvers(department_id,user_no) VALUES(3,4),(2,9);");
  // Account 109 joins because person 9 now approves for department 2, the one above person 4's
  // own, beside its manager, person 1.
  EXPECT_EQ(of(4), (std::vector<std::int64_t>{101, 109}));
  // Nobody approves themself through an include row of their own account.
  sql("INSERT INTO approval_people(account_id,user_no,mode) VALUES(104,4,'include'),(109,9,'include');");
  EXPECT_EQ(of(4), (std::vector<std::int64_t>{101, 109}));
  // Person 9 leads the top department, and their own include row does not count, so the list stays
  // empty.
  EXPECT_EQ(of(9), (std::vector<std::int64_t>{}));
  // An override to the person's own account is ignored.
  sql("INSERT INTO approval_overrides(user_no,account_id) VALUES(9,109);");
  EXPECT_EQ(of(9), (std::vector<std::int64_t>{}));
}

TEST_F(ApproverGraphTest, StepSignersByApproverKind) {
  sql("PRAGMA foreign_keys=OFF;");
  department(1, std::nullopt, 1);
  department(2, 1, std::nullopt);
  person(1, 1);
  person(2, 2);
  person(3, 2);
  person(4, 2);
  person(5, std::nullopt, false);
  // Person 4 holds position 7 but is no longer employed, which leaves person 3 as its signer.
  // Department 2 has an approver and no manager. The group with the attendance permission supplies
  // the staff: 102 is enabled and 105 is disabled.
  sql("INSERT INTO hr_positions(id,name) VALUES(7,'組長');"
      "UPDATE hr_person_assignments SET position_id=7 WHERE person_id IN (3,4,5);"
      "UPDATE users SET employment_status='inactive' WHERE user_no=4;"
      "INSERT INTO hr_department_approvers(department_id,user_no) VALUES(2,3);"
      "INSERT INTO auth_groups(id,name) VALUES(50,'審核測試');"
      "INSERT INTO auth_group_permissions(group_id,permission) VALUES(50,'attendance');"
      "INSERT INTO auth_account_groups(account_id,group_id) VALUES(102,50),(105,50);");
  auto graph = approver_graph(conn);
  ASSERT_TRUE(graph) << graph.error().message;
  // The last value names person 3 as the delegate; of_1 has no delegate yet, which leaves its
  // delegate step without signers.
  const RequestContext of_2{"leave", 1, 2, 2, 102, "sick", 3};
  const RequestContext of_1{"leave", 2, 1, 1, 101, "sick", std::nullopt};
  auto step = [](std::string kind, std::optional<std::int64_t> ref = {}, std::optional<std::int64_t> assignee = {}) {
    db::RequestStep s;
    s.approver_kind = std::move(kind);
    s.approver_ref = ref;
    s.assignee_account_id = assignee;
    return s;
  };
  // For of_2 a manager step gives 103, because department 2 has an approver even without a
  // manager. For of_1 nobody stands above person 1, so the step falls to staff and signs as 102. A
  // step handed to an account keeps its own kind and goes to that account alone.
  struct Case {
    const char* name;
    db::RequestStep step;
    RequestContext context;
    std::vector<std::int64_t> accounts;
    // The kind that really applied; among these cases it differs from the step's own only where a
    // manager step falls to staff.
    const char* effective;
  } cases[] = {
      {"manager: the first department with one", step("manager"), of_2, {103}, "manager"},
      {"manager without one falls to staff", step("manager"), of_1, {102}, "staff"},
      {"dept_manager: manager, then approvers", step("dept_manager", 1), of_2, {101}, "dept_manager"},
      {"dept_manager of a department without manager", step("dept_manager", 2), of_2, {103}, "dept_manager"},
      {"position: employed holders with an enabled account", step("position", 7), of_2, {103}, "position"},
      {"internal delegate", step("delegate"), of_2, {103}, "delegate"},
      {"external delegate: the confirming position", step("delegate", 7), of_2, {103}, "delegate"},
      {"delegate not named yet", step("delegate"), of_1, {}, "delegate"},
      {"staff", step("staff"), of_2, {102}, "staff"},
      {"handed over", step("manager", {}, 104), of_2, {104}, "manager"},
  };
  for (const auto& c : cases) {
    auto got = graph->step_signers(c.step, c.context);
    EXPECT_EQ(got.accounts, c.accounts) << c.name;
    EXPECT_EQ(got.effective_kind, c.effective) << c.name;
    EXPECT_FALSE(got.held_by_disabled) << c.name;
  }
  // A step handed to a disabled account does not fall back to the manager or to staff. It has no
  // signers and is flagged instead.
  auto held = graph->step_signers(step("manager", {}, 105), of_2);
  EXPECT_TRUE(held.accounts.empty());
  EXPECT_TRUE(held.held_by_disabled);
  // Names come back in the order of the ids asked for, and the unknown id 999 is skipped.
  EXPECT_EQ(graph->account_names({103, 999, 101}), (std::vector<std::string>{"p3", "p1"}));
}

TEST_F(ApproverGraphTest, SignersOnLeaveToday) {
  test::FakeClock clock(1'798'761'600'000);  // 2027-01-01 08:00 local
  // Code that reads the current time sees the fake clock while this object lives. It is declared
  // after the clock, so it is gone before the clock is.
  ScopedClock scoped(clock);
  sql("PRAGMA foreign_keys=OFF;");
  department(1, std::nullopt, 1);
  person(1, 1);
  person(2, 1);
  sql("INSERT INTO hr_department_approvers(department_id,user_no) VALUES(1,3);");
  person(3, std::nullopt);
  // Both possible signers have a leave on this day, but only person 1's is approved. The pending
  // one of person 3 does not make them absent.
  sql("INSERT INTO attendance_leave_requests(id,user_no,start_date,end_date,leave_type,reason,status,requested_by) "
      "VALUES(1,1,'2027-01-01','2027-01-01','sick','看診','approved',101),"
      "(2,3,'2027-01-01','2027-01-01','sick','看診','pending',103);"
      "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date) VALUES(1,1,'sick','2027-01-01'),"
      "(2,3,'sick','2027-01-01');");
  auto graph = approver_graph(conn);
  ASSERT_TRUE(graph);
  db::RequestStep manager;
  manager.approver_kind = "manager";
  const RequestContext of_2{"leave", 9, 2, 2, 102, "sick", std::nullopt};
  EXPECT_EQ(graph->step_signers(manager, of_2).accounts, (std::vector<std::int64_t>{101, 103}));
  EXPECT_EQ(graph->signers_on_leave(manager, of_2), (std::vector<std::int64_t>{101}));
  // The clock moves to 2 January, one day past the approved leave, and a newly loaded graph
  // reports nobody away.
  clock.advance(std::chrono::hours(24));
  EXPECT_TRUE(approver_graph(conn)->signers_on_leave(manager, of_2).empty());
}

TEST_F(ApproverGraphTest, ApprovalTeamTable) {
  sql("PRAGMA foreign_keys=OFF;");
  department(1, std::nullopt, 1);
  person(1, 1);
  person(2, 1);
  person(3, 1);
  const std::string count = "SELECT group_concat(account_id||':'||user_no) FROM temp.approval_team";
  // Filling writes one row for each pair of approver and person. Person 1 has no approver and so
  // no row.
  ASSERT_TRUE(fill_approval_team_table(conn, true));
  EXPECT_EQ(conn.query_value<std::string>(count).value(), "101:2,101:3");
  ASSERT_TRUE(fill_approval_team_table(conn, false));
  // The second call must also clear the rows of the first. group_concat over no rows gives NULL,
  // hence the optional.
  EXPECT_EQ(conn.query_value<std::optional<std::string>>(count).value(), std::nullopt);
}

}  // namespace
}  // namespace veko::requests
