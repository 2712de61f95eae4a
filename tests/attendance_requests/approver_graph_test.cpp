// Who approves whom: the resolution rule over a small organisation.
#include "attendance_requests/approver_graph.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::requests {
namespace {

class ApproverGraphTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  db::Connection conn = std::move(*db::open_database(dir.file("g.sqlite")));

  void sql(const std::string& s) { ASSERT_TRUE(conn.exec_script(s)) << s; }
  // Person n with a current identity, optionally in a department, and an
  // account (id = 100 + n) linked to them.
  void person(int n, std::optional<int> department = std::nullopt, bool enabled = true) {
    sql(fmt::format("INSERT INTO users(user_no,name) VALUES({0},'p{0}');"
                    "INSERT INTO person_identity(id,user_no) VALUES({0},{0});"
                    "INSERT INTO auth_accounts(id,username,password_hash,role,enabled) "
                    "VALUES({1},'a{0}','x','viewer',{2});"
                    "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES({1},{0},{0});",
                    n, 100 + n, enabled ? 1 : 0));
    if (department)
      sql(fmt::format("INSERT INTO hr_person_assignments(person_id,department_id,effective_from) "
                      "VALUES({},{},'2026-01-01');",
                      n, *department));
  }
  void department(int id, std::optional<int> parent, std::optional<int> manager) {
    sql(fmt::format("INSERT INTO hr_departments(id,name,parent_id,manager_user_no) VALUES({},'d{}',{},{});", id,
                    id, parent ? std::to_string(*parent) : "NULL", manager ? std::to_string(*manager) : "NULL"));
  }
  std::vector<std::int64_t> of(int user_no) {
    auto map = approval_team_map(conn);
    EXPECT_TRUE(map);
    return (*map)[user_no];
  }
};

TEST_F(ApproverGraphTest, OverridesIncludesAndTheDepartmentChain) {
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
  EXPECT_EQ(of(2), (std::vector<std::int64_t>{101}));
  EXPECT_EQ(of(1), (std::vector<std::int64_t>{}));

  // Included accounts add to the chain; an override wins alone.
  sql("INSERT INTO approval_people(account_id,user_no,mode) VALUES(104,3,'include');");
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{102, 104}));
  sql("INSERT INTO approval_overrides(user_no,account_id) VALUES(3,101);");
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{101}));
  // An override to a disabled account falls through.
  sql("UPDATE approval_overrides SET account_id=105 WHERE user_no=3;");
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{102, 104}));

  // An exclusion takes the manager out of the department rule only; the chain
  // goes on upwards.
  sql("INSERT INTO approval_people(account_id,user_no,mode) VALUES(102,3,'exclude');");
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{101, 104}));
  sql("UPDATE approval_overrides SET account_id=102 WHERE user_no=3;");
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{102}));
}

TEST_F(ApproverGraphTest, LoopsEndAndLongChainsAreCut) {
  sql("PRAGMA foreign_keys=OFF;");
  // A loop: 20's parent is 21, 21's parent is 20, nobody leads them.
  department(20, 21, std::nullopt);
  department(21, 20, std::nullopt);
  person(1, 20);
  EXPECT_EQ(of(1), (std::vector<std::int64_t>{}));

  // Eleven levels: 30 (top, led by person 2) ... 40 (bottom, person 3 works there).
  for (int d = 30; d <= 40; ++d) department(d, d == 30 ? std::nullopt : std::optional<int>(d - 1), d == 30 ? std::optional<int>(2) : std::nullopt);
  person(2, 30);
  person(3, 40);
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{})) << "the eleventh department is not reached";
  sql("UPDATE hr_person_assignments SET department_id=39 WHERE person_id=3;");
  EXPECT_EQ(of(3), (std::vector<std::int64_t>{102}));
}

}  // namespace
}  // namespace veko::requests
