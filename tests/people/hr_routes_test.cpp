// The organisation writes through the real local router: refusals with their
// texts and the orders and sets the saves store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "people/people_db.h"

namespace veko {
namespace {

using nlohmann::json;

// Starts each test with two departments, two positions, #7 and #12 employed and #9 gone. Writes go
// through post(), which expects 200 for refusals too, as those are told by ok and msg in the body;
// one() then reads the tables to see what was stored.
class HrRoutes : public ::testing::Test {
 protected:
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);

  void SetUp() override {
    // Group 7 has to exist before the saves below name it. 業務 (2) sits under 總部 (1), which the
    // parent and delete refusals depend on.
    exec(
        "INSERT INTO roveva_groups(id,name,builtin) VALUES(7,'全部門','all');"
        "INSERT INTO hr_departments(id,code,name,updated_at) "
        "VALUES(1,'ABC','總部',datetime('now')),"
        "(2,'','業務',datetime('now'));"
        "UPDATE hr_departments SET parent_id=1 WHERE id=2;"
        "INSERT INTO hr_positions(id,name) VALUES(5,'專員'),(6,'主任')");
    for (int n : {7, 12}) {
      json r = post("/api/user/save",
                    fmt::format("user_no={}&name=人{}&roveva_mode=1&zone=0&group_id=7", n, n));
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
    // The manager and approver checks need a person who exists but is no longer employed.
    exec(
        "INSERT INTO users(user_no,name,employment_status,employment_end) "
        "VALUES(9,'走了','inactive','2026-01-01');"
        "INSERT INTO person_identity(user_no) VALUES(9)");
  }
  db::Connection db() { return test::open_server_db(server_.database_path()); }
  void exec(const std::string& sql) { test::exec_server_sql(server_.database_path(), sql); }
  std::string one(const std::string& sql) { return test::server_value(server_.database_path(), sql); }
  json post(std::string_view path, std::string_view form) {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(HrRoutes, RefusalsAnswerTheirTexts) {
  // Later rows rest on this assignment: it puts one member in department 2 and one user on
  // position 5, and makes the same form sent again a change of nothing.
  ASSERT_EQ(post("/api/hr/assignment/save",
                 "user_no=12&department_id=2&position_id=5&"
                 "effective_from=2026-01-01")
                .value("msg", ""),
            "任職資料已儲存，異動已記錄");
  // Rows don't build on each other, since a refusal stores nothing. The lengths are one over the
  // limits, 81 for 80 and 31 for 30. Making 2 the parent of 1 would close a loop, as 2 already
  // sits under 1. Code abc clashes with ABC, so case makes no difference there. 2025-02-29 isn't a
  // date, as 2025 is no leap year. An approver list is refused whole when one of its people, here
  // #9, has left.
  struct Case {
    std::string path, form, msg;
  } cases[] = {
      {"/api/hr/department/save", "id=x&name=a", "編號無效"},
      {"/api/hr/department/save", "id=1&parent_id=2&name=總部",
       "上層部門不能是自己或自己的下層部門"},
      {"/api/hr/department/save", "id=1&parent_id=99&name=總部", "上層部門不存在，請重新整理"},
      {"/api/hr/department/save", "name=%20", "部門名稱必填"},
      {"/api/hr/department/save", "name=新&parent_id=99", "上層部門不存在，請重新整理"},
      {"/api/hr/department/save", "name=" + std::string(81, 'n'),
       "部門名稱最多 80 字，代碼最多 30 字"},
      {"/api/hr/department/save", "name=x&code=" + std::string(31, 'c'),
       "部門名稱最多 80 字，代碼最多 30 字"},
      {"/api/hr/department/save", "name=新&code=abc", "部門代碼已存在，請使用不同代碼"},
      {"/api/hr/department/save", "id=44&name=新", "找不到這個部門，請重新整理"},
      {"/api/hr/department/save", "name=新&manager_user_no=9", "部門主管必須是在職人員"},
      {"/api/hr/department/save", "name=新&approvers=7,9", "共同審核人必須是在職人員"},
      {"/api/hr/department/delete", "id=1", "底下還有下層，請先移走或刪除下層"},
      {"/api/hr/department/delete", "id=2", "還有 1 位成員，請先移出成員（或改用停用）"},
      {"/api/hr/department/delete", "id=44", "找不到這個部門，請重新整理"},
      {"/api/hr/department/move", "id=1&parent_id=2", "上層部門不能是自己或自己的下層部門"},
      {"/api/hr/department/move", "id=44&parent_id=0", "找不到這個部門，請重新整理"},
      {"/api/hr/position/save", "name=", "職務名稱必填"},
      {"/api/hr/position/save", "name=" + std::string(81, 'p'), "職務名稱最多 80 字"},
      {"/api/hr/position/save", "id=6&name=專員", "職務名稱已存在，請使用不同名稱"},
      {"/api/hr/position/save", "id=44&name=新", "找不到這個職務，請重新整理"},
      {"/api/hr/position/delete", "id=5", "還有 1 位使用這個職務，請先改掉（或改用停用）"},
      {"/api/hr/position/delete", "id=44", "找不到這個職務，請重新整理"},
      {"/api/hr/assignment/save", "user_no=x", "請選擇人員"},
      {"/api/hr/assignment/save",
       "user_no=12&department_id=2&position_id=5&effective_from=2026-01-01", "部門與職務沒有變更"},
      {"/api/hr/assignment/save", "user_no=12&department_id=2&effective_from=2025-02-29",
       "生效日期格式無效"},
      {"/api/hr/assignment/save", "user_no=7&effective_from=2026-01-01", "請至少設定部門或職務"},
      {"/api/hr/assignment/save", "user_no=8&department_id=2&effective_from=2026-01-01",
       "找不到這位人員，請重新整理"},
      {"/api/hr/assignment/batch", "user_nos=a,b", "請先選擇人員"},
      {"/api/hr/assignment/batch", "user_nos=12,7&department_id=44", "請選擇有效部門"},
  };
  for (const auto& c : cases) {
    json r = post(c.path, c.form);
    // The default is true, so an answer without ok fails too.
    EXPECT_EQ(r.value("ok", true), false) << c.path << " " << c.form;
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.path << " " << c.form;
  }
  // Both counts equal the state before the loop: the two departments of SetUp and the history row
  // of the first assignment. The loop refused above must not have been stored either, so
  // department 1 still has no parent.
  EXPECT_EQ(one("SELECT COUNT(*) FROM hr_departments"), "2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM hr_assignment_history"), "1");
  EXPECT_EQ(one("SELECT parent_id FROM hr_departments WHERE id=1"), "<null>");
  auto viewer = test::sign_in_account(server_, "door", {"roveva"});
  // Goes through the client itself, because post() would fail the test on a status other than 200.
  EXPECT_EQ(viewer.post("/api/hr/position/save", "name=x").status, "403 Forbidden");
}

TEST_F(HrRoutes, SavesKeepOrderApproversAndBatchKeys) {
  // The approver list is read loosely: the space, the second 12 and the x are dropped, leaving 7
  // and 12.
  json r = post("/api/hr/department/save", "name=研發&approvers=12, 7,12,x&manager_user_no=7");
  EXPECT_EQ(r.value("msg", ""), "部門已儲存");
  EXPECT_EQ(one("SELECT sort_order FROM hr_departments WHERE name='研發'"), "0");
  EXPECT_EQ(one("SELECT group_concat(user_no) FROM (SELECT user_no FROM hr_department_approvers "
                "ORDER BY user_no)"),
            "7,12");
  // parent_id=0 means the top level, stored as NULL. order lists ids from the first place on: 2
  // gets 1 and 1 gets 2, while department 3, not in the list, keeps its 0.
  EXPECT_EQ(post("/api/hr/department/move", "id=2&parent_id=0&order=2,1").value("msg", ""),
            "已移動");
  EXPECT_EQ(
      one("SELECT group_concat(x) FROM (SELECT id||':'||sort_order||':'||COALESCE(parent_id,'-') "
          "AS x FROM hr_departments ORDER BY id)"),
      "1:2:-,2:1:-,3:0:-");
  post("/api/hr/department/save", "name=品保");
  // One past the highest order so far, the 2 of department 1.
  EXPECT_EQ(one("SELECT sort_order FROM hr_departments WHERE name='品保'"), "3");

  post("/api/hr/assignment/save",
       "user_no=7&department_id=1&position_id=5&effective_from=2026-01-01");
  post("/api/hr/assignment/save",
       "user_no=12&department_id=2&position_id=6&effective_from=2026-01-01");
  // #99 doesn't exist, so the whole batch is refused and #7 stays in department 1; the history
  // keeps the two rows of the saves above.
  EXPECT_EQ(post("/api/hr/assignment/batch", "user_nos=7,99&department_id=2").value("msg", ""),
            "找不到這位人員，請重新整理");
  EXPECT_EQ(one("SELECT COUNT(*) FROM hr_assignment_history"), "2") << "the batch left nothing";
  // #12 is already in department 2, so the count covers #7 alone. The form has no position_id, and
  // both people keep their positions.
  EXPECT_EQ(post("/api/hr/assignment/batch", "user_nos=7,12&department_id=2").value("msg", ""),
            "已更新 1 位");
  // An empty position_id is not the same as a missing one: it clears the position of both.
  EXPECT_EQ(post("/api/hr/assignment/batch", "user_nos=7,12&position_id=").value("msg", ""),
            "已更新 2 位");
  EXPECT_EQ(
      one("SELECT group_concat(x) FROM (SELECT a.department_id||'/'||COALESCE(a.position_id,'-') "
          "AS x FROM hr_person_assignments a JOIN person_identity p ON p.id=a.person_id ORDER BY "
          "p.user_no)"),
      "2/-,2/-");
}

TEST_F(HrRoutes, OrganizationPagesPeopleAndLeavesQueuedDeletionsOutOfMembers) {
  // The recursion runs from 100 to 217, which makes 118 people. Identities are added from 100 up,
  // since the earlier people already have theirs.
  exec(
      "WITH RECURSIVE n(x) AS (SELECT 100 UNION ALL SELECT x+1 FROM n WHERE x<217) "
      "INSERT INTO users(user_no,name) SELECT x,'甲'||x FROM n;"
      "INSERT INTO person_identity(user_no) SELECT user_no FROM users WHERE user_no>=100;"
      "INSERT INTO pending_user_deletes(user_no,token,due_at) VALUES(7,'t',0);"
      "INSERT INTO hr_department_approvers(department_id,user_no) VALUES(2,12)");
  auto r = admin_.get("/api/hr/organization?page=9&q=%E7%94%B2");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  json org = json::parse(r.body);
  // Page 9 is past the end and falls back to the last page. The first page takes 100 of the 118
  // matches, leaving 18 for the second.
  EXPECT_EQ(org.value("people_total", 0), 118);
  EXPECT_EQ(org.value("people_page", 0), 2);
  EXPECT_EQ(org.value("people_pages", 0), 2);
  EXPECT_EQ(org["people"].size(), 18u);
  json nos = json::array();
  // The member list isn't narrowed by the search, as #9 and #12 have no 甲 in their names. The
  // generated people are skipped to keep the comparison short.
  for (const auto& m : org["members"])
    if (m.value("user_no", 0) < 100) nos.push_back(m["user_no"]);
  EXPECT_EQ(nos, json::parse("[9,12]")) << "#7 waits for deletion";
  // Same sort order: by name, byte order of the text.
  EXPECT_EQ(org["departments"][0]["name"], "業務");
  EXPECT_EQ(org["departments"][0]["approvers"], json::parse("[12]"));
  // Index 0 is department 2, which sits under 1. The top-level 總部 gives null, not the 0 that the
  // move form takes.
  EXPECT_EQ(org["departments"][0]["parent_id"], 1);
  EXPECT_EQ(org["departments"][1]["parent_id"], nullptr);
}

}  // namespace
}  // namespace veko
