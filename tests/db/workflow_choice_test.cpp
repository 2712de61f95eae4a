/*
 * Checks which approval workflow is picked for a person's request. Workflows can be limited by
 * department, position and leave type; among those that match, the leave type weighs most, and
 * ties go to the sort order and then the id. When no custom workflow matches, the system workflow
 * of that kind is the answer, so its name in an expectation means that nothing else matched. The
 * last test starts from stored requests, where the applicant and leave type have to be looked up
 * first.
 */
#include "db/workflow_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "db/open.h"
#include "db/request_context.h"
#include "raw_db.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

// Person 1 sits in department 15 of a chain 15 -> 14 -> ... -> 1 with position 5.
class WorkflowChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_database(dir.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    std::string sql = "INSERT INTO hr_departments(id,name) VALUES(1,'d1');";
    // Parents are inserted before their children: department d gets d-1 as its parent, so 15 is
    // the deepest and 1 the root.
    for (int d = 2; d <= 15; ++d)
      sql += "INSERT INTO hr_departments(id,name,parent_id) VALUES(" + std::to_string(d) + ",'d" + std::to_string(d) +
             "'," + std::to_string(d - 1) + ");";
    sql +=
        "INSERT INTO hr_positions(id,name) VALUES(5,'組長'),(6,'課長');"
        "INSERT INTO users(user_no,name) VALUES(1,'王小明'),(2,'李小華');"
        "INSERT INTO person_identity(id,user_no) VALUES(11,1),(12,2);"
        "INSERT INTO hr_person_assignments(person_id,department_id,position_id,effective_from) "
        "VALUES(11,15,5,'2024-01-01');";
    ASSERT_TRUE(conn->exec_script(sql));
  }
  // Ids above the system workflows that the open creates.
  void add(std::int64_t id, std::string_view kind, std::string dept, std::string positions, std::string types,
           int sort = 100) {
    // The name keeps the short id while the stored id is 100 higher: add(2, ...) creates "wf2"
    // with id 102. An empty dept is stored as NULL, meaning no limit to a department.
    auto r = conn->execute(
        "INSERT INTO approval_workflows(id,name,request_kind,department_id,position_ids,leave_types,sort_order) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        id + 100, "wf" + std::to_string(id), kind, dept.empty() ? std::optional<std::int64_t>{} : std::stoll(dept),
        positions, types, sort);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string chosen(std::string_view kind, std::int64_t user_no, std::string_view type = "") {
    auto r = choose_workflow(*conn, kind, user_no, type);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->name : std::string{};
  }
  test::TempDir dir;
  std::optional<Connection> conn;
};

TEST_F(WorkflowChoice, LeaveTypeOutranksDepartmentAndPosition) {
  add(1, "leave", "15", "5", "");
  // wf2 has the worse sort order, 900 against 100, and no department or position, yet it wins for
  // its two leave types. The blanks around the comma must not matter. For personal leave it does
  // not match at all, which leaves wf1.
  add(2, "leave", "", "", "sick , annual", 900);
  EXPECT_EQ(chosen("leave", 1, "annual"), "wf2");
  EXPECT_EQ(chosen("leave", 1, "sick"), "wf2");
  EXPECT_EQ(chosen("leave", 1, "personal"), "wf1");
}

TEST_F(WorkflowChoice, TiesGoToSortOrderThenId) {
  // Both departments are ancestors of 15, and 10 is the nearer one. Distance does not count: wf4
  // wins through its sort order of 50.
  add(3, "overtime", "10", "", "", 100);
  add(4, "overtime", "9", "", "", 50);
  EXPECT_EQ(chosen("overtime", 1), "wf4");
  // Same sort order as wf4 but a lower id, 102 against 104, so it wins although it was added
  // later.
  add(2, "overtime", "8", "", "", 50);
  EXPECT_EQ(chosen("overtime", 1), "wf2");
}

TEST_F(WorkflowChoice, ChainReachesTwelveDepartments) {
  // Counting starts with the person's own department, so department d is number 16-d in the chain:
  // 3 is the 13th and out of reach, 4 is the 12th and still matches.
  add(1, "overtime", "3", "", "");  // the 13th department of the chain
  EXPECT_EQ(chosen("overtime", 1), "預設加班流程");
  add(2, "overtime", "4", "", "");  // the 12th
  EXPECT_EQ(chosen("overtime", 1), "wf2");
}

TEST_F(WorkflowChoice, LeaveTypesOnlyForLeave) {
  // A leave type list on another kind of workflow keeps it from matching, even when the caller
  // passes that very type.
  add(1, "overtime", "", "", "sick");
  add(2, "leave_cancel", "", "", "sick");
  EXPECT_EQ(chosen("overtime", 1, "sick"), "預設加班流程");
  // A cancellation has no system workflow of its own; it must not take wf2.
  auto r = choose_workflow(*conn, "leave_cancel", 1, "sick");
  // Either an error or some other workflow is acceptable here; only wf2 is ruled out.
  EXPECT_FALSE(r && r->name == "wf2");
}

TEST_F(WorkflowChoice, PositionListSkipsNonNumbers) {
  // Items are trimmed, and empty or non-numeric ones are skipped without an error. Negative
  // numbers are kept.
  EXPECT_EQ(parse_id_list("3,x,5"), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(parse_id_list(" 7 ,, -2"), (std::vector<std::int64_t>{7, -2}));
  add(1, "correction", "", "3,x,5", "");
  EXPECT_EQ(chosen("correction", 1), "wf1");
  // Person 2 has no placement: a position list never matches them.
  EXPECT_EQ(chosen("correction", 2), "預設補打卡流程");
  // "x" leaves no usable id, so the list is empty and sets no condition. The workflow then matches
  // even person 2, who has no position.
  add(2, "correction", "", "x", "");
  EXPECT_EQ(chosen("correction", 2), "wf2");
}

TEST_F(WorkflowChoice, ForRequestUsesTheApplicantAndTheCancelledLeave) {
  // This matches only if both the department of user 1 and the leave type are taken from the
  // request row.
  add(1, "leave", "15", "", "sick");
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
      "requested_by,delegate_person_id) VALUES(7,1,11,'sick','2025-03-03','2025-03-03','病','pending',40,12);"
      "INSERT INTO attendance_leave_cancellations(id,leave_request_id,reason,cancel_dates,status,requested_by) "
      "VALUES(3,7,'提早康復','2025-03-03','pending',41);"));
  auto wf = workflow_for_request(*conn, "leave", 7);
  ASSERT_TRUE(wf) << wf.error().message;
  EXPECT_EQ(wf->name, "wf1");
  // A request that does not exist is not an error; the system workflow of the kind is returned.
  auto missing = workflow_for_request(*conn, "leave", 99);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->name, "預設請假流程");

  // The context of a cancellation mixes two rows. Kind and request id 3 belong to the
  // cancellation, while the person, leave type, delegate and requester come from leave 7.
  // requested_by is therefore 40, not the 41 who asked for the cancellation.
  auto ctx = request_context(*conn, "leave_cancel", 3);
  ASSERT_TRUE(ctx && *ctx);
  EXPECT_EQ((*ctx)->kind, "leave_cancel");
  EXPECT_EQ((*ctx)->request_id, 3);
  EXPECT_EQ((*ctx)->user_no, 1);
  EXPECT_EQ((*ctx)->leave_type, "sick");
  EXPECT_EQ((*ctx)->delegate_person_id, 12);
  EXPECT_EQ((*ctx)->requested_by, 40);
  EXPECT_EQ(request_context(*conn, "bogus", 1).error().message, "申請類型無效");
}

}  // namespace
}  // namespace veko::db
