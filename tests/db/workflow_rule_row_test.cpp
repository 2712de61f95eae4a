// Workflow rows and the editor's reference lists.
#include "db/workflow_rule_row.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

using nlohmann::json;

// Each test starts from a freshly opened database, which already contains the system workflows.
// Test rows therefore use ids from 101 up where they go into approval_workflows. conn is optional
// because opening can fail, and it is declared after dir so that it closes first.
class WorkflowRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_database(dir.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  void sql(const std::string& text) {
    auto r = conn->exec_script(text);
    ASSERT_TRUE(r) << r.error().message;
  }
  test::TempDir dir;
  std::optional<Connection> conn;
};

TEST_F(WorkflowRows, RuleListsAreTrimmedAndBadItemsDropped) {
  // The lists are stored as loosely typed text: " 3 , x ,5 " has to give 3 and 5, and the empty
  // item between the two commas must disappear. Workflow 102 is switched off to show that it is no
  // rule.
  sql("INSERT INTO approval_workflows(id,name,request_kind,position_ids,leave_types) VALUES"
      "(101,'甲','leave',' 3 , x ,5 ','sick,, annual '),(102,'停用','leave','','');"
      "UPDATE approval_workflows SET enabled=0 WHERE id=102;");
  auto rules = enabled_workflow_rules(*conn, "leave");
  ASSERT_TRUE(rules) << rules.error().message;
  ASSERT_EQ(rules->size(), 1u) << "system and disabled workflows are no rules";
  EXPECT_EQ((*rules)[0].positions(), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ((*rules)[0].leave_type_codes(), (std::vector<std::string>{"sick", "annual"}));
  EXPECT_FALSE((*rules)[0].department_id);

  auto rows = workflow_rows(*conn);
  ASSERT_TRUE(rows);
  // Unlike the rules, this list includes the disabled workflow and the system ones: two custom
  // rows plus the five system workflows make seven.
  ASSERT_GE(rows->size(), 7u);
  EXPECT_FALSE((*rows)[0].is_system) << "custom workflows come first";
  EXPECT_TRUE(rows->back().is_system);
}

TEST_F(WorkflowRows, AColumnOfTheWrongTypeFailsTheList) {
  // SQLite stores text in an integer column when it cannot be converted, so this insert succeeds
  // and the mistake only shows when the row is read.
  sql("INSERT INTO approval_workflows(id,name,request_kind,department_id) VALUES(101,'甲','leave','abc')");
  auto rules = enabled_workflow_rules(*conn, "leave");
  ASSERT_FALSE(rules);
  // The whole list fails instead of skipping the row, and the message has to name the column so
  // that the bad value can be found.
  EXPECT_NE(rules.error().message.find("department_id"), std::string::npos) << rules.error().message;
}

TEST_F(WorkflowRows, ReferenceLists) {
  // One person for each case: 1 is ordinary, 2 has NULL for name and number and a pending leave
  // status, 3 is a member and 4 is inactive. Among the departments and positions, one of each is
  // inactive.
  sql("INSERT INTO users(user_no,name,emp_id,employment_status,person_kind) VALUES"
      "(1,'王','E1','active','staff'),(2,NULL,NULL,'leave_pending','staff'),(3,'會員','M3','active','member'),"
      "(4,'離職','E4','inactive','staff');"
      "INSERT INTO hr_departments(id,name,manager_user_no,active,parent_id) VALUES(1,'總部',1,1,NULL),"
      "(2,'舊部',NULL,0,NULL),(3,'業務',NULL,1,1);"
      "INSERT INTO hr_positions(id,name,active) VALUES(1,'課長',0),(2,'組長',1);");
  auto departments = department_list(*conn);
  ASSERT_TRUE(departments) << departments.error().message;
  // Active departments come before the inactive one, and a missing manager becomes an empty text
  // while a missing parent stays null. Parsing and dumping the expected text removes its line
  // breaks, so that the two strings can be compared.
  EXPECT_EQ(departments->dump(),
            json::parse(R"([{"active":true,"id":3,"manager":"","name":"業務","parent_id":1},
                            {"active":true,"id":1,"manager":"王","name":"總部","parent_id":null},
                            {"active":false,"id":2,"manager":"","name":"舊部","parent_id":null}])")
                .dump());
  auto positions = position_list(*conn);
  ASSERT_TRUE(positions);
  // The active position comes first although its id is higher.
  EXPECT_EQ((*positions)[0]["name"], "組長");
  EXPECT_EQ((*positions)[1]["active"], false);
  auto people = staff_people(*conn);
  ASSERT_TRUE(people) << people.error().message;
  // Members and inactive people are left out. Person 2 stays, since a pending leave status still
  // counts as staff, and the NULL columns are given as empty texts.
  EXPECT_EQ(people->dump(), R"([{"emp_id":"E1","name":"王","user_no":1},{"emp_id":"","name":"","user_no":2}])");
}

TEST_F(WorkflowRows, AccountsByShownName) {
  // Account 31 is shown by its person's name. Account 34 has a person without a name and 32 has no
  // person, so both show the username. Account 33 is disabled and must not appear.
  sql("INSERT INTO users(user_no,name) VALUES(1,'陳'),(2,'');"
      "INSERT INTO auth_accounts(id,username,password_hash,role,enabled) VALUES(31,'zed','x','admin',1),"
      "(32,'amy','x','admin',1),(33,'bob','x','admin',0),(34,'carl','x','admin',1);"
      "INSERT INTO auth_account_people(account_id,user_no) VALUES(31,1),(34,2);");
  auto accounts = account_list(*conn);
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->dump(), R"([{"id":32,"name":"amy"},{"id":34,"name":"carl"},{"id":31,"name":"陳"}])");
}

}  // namespace
}  // namespace veko::db
