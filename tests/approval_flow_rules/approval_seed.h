// A temporary database with people, departments, positions and login accounts
// for the approval tests. Person n has identity 100+n; account ids are given.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/open.h"
#include "db/request_context.h"
#include "db/request_workflows_steps.h"
#include "support/temp_dir.h"

namespace veko::test {

// Base fixture that gives each test its own database file and short helpers to fill it. The void
// helpers use ASSERT, which leaves just the helper: the test is marked as failed but its body goes
// on after the call.
class ApprovalDb : public ::testing::Test {
 protected:
  // The two groups must exist before account is called, since it puts an account into 901
  // (attendance) or 902 (people).
  void SetUp() override {
    auto c = db::open_database(dir.file("a.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    sql("INSERT INTO auth_groups(id,name) VALUES(901,'審核測試考勤'),(902,'審核測試一般');"
        "INSERT INTO auth_group_permissions(group_id,permission) VALUES(901,'attendance'),(902,'people');");
  }
  void sql(const std::string& text) {
    auto r = conn->exec_script(text);
    ASSERT_TRUE(r) << r.error().message << "\n" << text;
  }
  // Inserts the user, then the identity, then the assignment that refers to it: person 5 becomes
  // user 5 with identity 105. The status is spliced into the SQL text, so it must not contain a
  // quote.
  void person(std::int64_t user_no, std::optional<std::int64_t> department = {},
              std::optional<std::int64_t> position = {}, std::string status = "active") {
    auto n = std::to_string(user_no);
    sql("INSERT INTO users(user_no,name,employment_status) VALUES(" + n + ",'員工" + n + "','" + status +
        "');INSERT INTO person_identity(id,user_no) VALUES(" + std::to_string(100 + user_no) + "," + n + ");");
    // The start date lies before the 2025 dates that the tests use, so the assignment already
    // holds on those days.
    auto r = conn->execute(
        "INSERT INTO hr_person_assignments(person_id,department_id,position_id,effective_from) "
        "VALUES(?1,?2,?3,'2024-01-01')",
        100 + user_no, department, position);
    ASSERT_TRUE(r) << r.error().message;
  }
  // An account linked to `user_no` (when given); `staff` puts it in the attendance group.
  void account(std::int64_t id, std::optional<std::int64_t> user_no, bool staff = false, bool enabled = true) {
    auto r = conn->execute("INSERT INTO auth_accounts(id,username,password_hash,role,enabled) VALUES(?1,?2,'x','admin',?3)",
                           id, "u" + std::to_string(id), enabled);
    ASSERT_TRUE(r) << r.error().message;
    if (user_no) {
      ASSERT_TRUE(conn->execute("INSERT INTO auth_account_people(account_id,user_no) VALUES(?1,?2)", id, *user_no));
    }
    // An account that is not staff still joins a group, 902, so tests meet accounts that have a
    // permission but not the attendance one.
    ASSERT_TRUE(conn->execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)", id, staff ? 901 : 902));
  }
  // The manager is given as a user number, not as an identity: 2 means person 2, never 102.
  void department(std::int64_t id, std::optional<std::int64_t> manager, bool active = true,
                  std::optional<std::int64_t> parent = {}) {
    auto r = conn->execute("INSERT INTO hr_departments(id,name,manager_user_no,active,parent_id) VALUES(?1,?2,?3,?4,?5)",
                           id, "部門" + std::to_string(id), manager, active, parent);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Builds a step in memory without storing a row, for tests that resolve approvers directly.
  db::RequestStep step(std::string kind, std::optional<std::int64_t> ref = {}) {
    db::RequestStep s;
    s.step_no = 1;
    s.step_name = "審核";
    s.approver_kind = std::move(kind);
    s.approver_ref = ref;
    s.status = "active";
    return s;
  }
  // A leave of person `user_no` filed by account `by`, with its optional deputy.
  void leave(std::int64_t id, std::int64_t user_no, std::int64_t by, std::optional<std::int64_t> deputy_person = {},
             std::string external = "", std::string from = "2025-03-03", std::string to = "2025-03-04") {
    // Three kinds of id meet here: user_no is the person's number, by is an account id and
    // deputy_person is an identity, so person 5 as deputy is 105. No day rows are written.
    auto r = conn->execute(
        "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
        "requested_by,delegate_person_id,delegate_external) VALUES(?1,?2,?3,'personal',?4,?5,'家事','pending',?6,?7,?8)",
        id, user_no, 100 + user_no, from, to, by, deputy_person, external);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Replaces the steps of a request: (name, approver kind, ref, assigns deputy).
  struct StepRow {
    // Lets tests write short rows. After the deputy flag come the minutes limit and the fallback
    // account, so {name, "dept_manager", 1, false, {}, 91} means department 1, no limit and
    // fallback 91.
    StepRow(std::string n, std::string k, std::optional<std::int64_t> r = {}, bool assigns = false,
            std::optional<std::int64_t> final_le = {}, std::optional<std::int64_t> fb = {})
        : name(std::move(n)), kind(std::move(k)), ref(r), assigns_delegate(assigns), final_if_minutes_le(final_le),
          fallback(fb) {}
    std::string name, kind;
    std::optional<std::int64_t> ref;
    bool assigns_delegate = false;
    std::optional<std::int64_t> final_if_minutes_le, fallback;
  };
  // Numbers the rows from 1 in list order and makes the first active and the rest waiting. The old
  // steps go first, so a test can call this repeatedly for one request; an empty list leaves it
  // without steps.
  void steps(std::string_view kind, std::int64_t id, const std::vector<StepRow>& rows) {
    ASSERT_TRUE(conn->execute("DELETE FROM attendance_request_steps WHERE kind=?1 AND request_id=?2", kind, id));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& s = rows[i];
      auto r = conn->execute(
          "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,approver_ref,"
          "assigns_delegate,final_if_minutes_le,fallback_account_id,status) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
          kind, id, static_cast<std::int64_t>(i + 1), s.name, s.kind, s.ref, s.assigns_delegate,
          s.final_if_minutes_le, s.fallback, i == 0 ? "active" : "waiting");
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed query
  // and a missing request both fail the test and yield a default context.
  db::RequestContext context_of(std::string_view kind, std::int64_t id) {
    auto c = db::request_context(*conn, kind, id);
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : db::RequestContext{};
  }
  // Declared before conn, so the connection is destroyed, and thereby closed, before the directory
  // object.
  test::TempDir dir;
  std::optional<db::Connection> conn;
};

}  // namespace veko::test
