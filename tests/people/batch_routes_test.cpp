// The people list's batch changes through the real local router: every listed
// person is saved or none, and each route's own permission.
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

// Sends batch forms to a running test server and then reads its database to see what was really
// saved. SetUp creates departments, groups and four persons, three through the normal save route
// and one by plain SQL. Refusal tests post a list of bad forms, compare each message, and check at
// the end that the stored rows are unchanged. The saving tests compare the rows of listed and
// unlisted persons, and the permission test signs in accounts that hold one permission each. The
// access helper puts the door settings into one string for these comparisons.
class BatchRoutes : public ::testing::Test {
 protected:
  test::TestServer server_;
  // Signing in needs the running server, so this member must stay declared after server_.
  test::SignedClient admin_ = test::setup_first_admin(server_);

  void SetUp() override {
    // Department 4 is switched off after it is created, so that a test can pick one that exists
    // but is no longer valid. Group 8 is the target of a later change.
    exec(
        "INSERT INTO roveva_groups(id,name,builtin) VALUES(7,'全部門','all'),(8,'夜班','');"
        "INSERT INTO hr_departments(id,name,updated_at) VALUES(3,'業務',datetime('now')),"
        "(4,'舊部門',datetime('now'));"
        "UPDATE hr_departments SET active=0 WHERE id=4;"
        "INSERT INTO hr_positions(id,name) VALUES(5,'專員')");
    // Saving through the route gives these three the same settings, mode 1, zone 2 and group 7,
    // which the access strings below rely on.
    for (int n : {31, 32, 33}) {
      json r = post("/api/user/save",
                    fmt::format("user_no={}&name=人{}&roveva_mode=1&zone=2&group_id=7&"
                                "card_fp_omit=1&assign=1&department_id=3&position_id=5",
                                n, n));
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
    // Person 34 exists but has no access settings, which is what the rule for a first setting
    // needs.
    exec(
        "INSERT INTO users(user_no,name) VALUES(34,'無設定');"
        "INSERT INTO person_identity(user_no) VALUES(34)");
  }
  db::Connection db() { return test::open_server_db(server_.database_path()); }
  void exec(const std::string& sql) { test::exec_server_sql(server_.database_path(), sql); }
  std::string one(const std::string& sql) { return test::server_value(server_.database_path(), sql); }
  // A refused form still answers 200 and carries its reason in msg. Tests that expect 403
  // therefore call the client directly instead of this helper.
  json post(std::string_view path, std::string_view form, const test::SignedClient* as = nullptr) {
    auto r = (as ? *as : admin_).post(path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // One entry per person, as number:mode,zone,group,expiry flag,date. Someone without settings has
  // no row and does not appear. The inner query sorts by number, which keeps the string stable.
  std::string access() {
    return one(
        "SELECT group_concat(x,';') FROM (SELECT user_no||':'||mode||','||zone||','||group_id||"
        "','||expire_enable||','||expire_y||'-'||expire_m||'-'||expire_d AS x FROM user_roveva "
        "ORDER BY user_no)");
  }
};

TEST_F(BatchRoutes, HrRefusalsChangeNobody) {
  // Taken after SetUp, whose own saves may already have written history, so the check below
  // compares counts instead of expecting zero.
  const std::string before = one("SELECT COUNT(*) FROM hr_assignment_history");
  // An empty department or position means clear it, while "keep" or a missing field means no
  // change. In "31,99" the valid person comes first, so a save made before the whole list was
  // checked would show up in the checks after the loop.
  struct Case {
    std::string form, msg;
  } cases[] = {
      {"user_nos=31,x&department_id=3", "人員位置格式錯誤"},
      {"user_nos=&department_id=3", "請選取 1 到 65,535 位人員"},
      {"user_nos=31&department_id=a", "部門或職稱無效"},
      {"user_nos=31&employment_status=gone", "任職狀態無效"},
      {"user_nos=31&employment_status=leave_pending", "待離職或已離職需要離職生效日（YYYY-MM-DD）"},
      {"user_nos=31", "請選擇要變更的項目"},
      {"user_nos=31&department_id=keep&position_id=keep&employment_status=keep",
       "請選擇要變更的項目"},
      {"user_nos=31,99&employment_status=inactive&employment_end=2026-05-31",
       "位置 #99 已不存在；整批未修改"},
      {"user_nos=31,32&department_id=&position_id=",
       "位置 #31：部門與職稱不能同時清空；整批未修改"},
      {"user_nos=31,32&department_id=4", "位置 #31：請選擇有效部門；整批未修改"},
  };
  for (const auto& c : cases) {
    json r = post("/api/users/batch-hr", c.form);
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.form;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM hr_assignment_history"), before);
  EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE employment_status<>'active'"), "0");
  EXPECT_EQ(access(), "31:1,2,7,0,0-0-0;32:1,2,7,0,0-0-0;33:1,2,7,0,0-0-0");
}

TEST_F(BatchRoutes, HrSavesEveryListedPerson) {
  // The empty position clears it. The department is not sent and stays, so the rule against
  // clearing both is not broken.
  json r = post("/api/users/batch-hr",
                "user_nos=31,32&position_id=&employment_status=inactive&employment_end=2026-05-31");
  EXPECT_EQ(r.value("msg", ""), "已一次儲存 2 位人員；卡機尚未變更。") << r.dump();
  EXPECT_EQ(one("SELECT group_concat(x) FROM (SELECT user_no||employment_status AS x FROM users "
                "WHERE user_no<34 ORDER BY user_no)"),
            "31inactive,32inactive,33active");
  // Leaving sets the access mode to 0 and keeps zone and group. Person 33 was not listed and is
  // unchanged.
  EXPECT_EQ(access(), "31:0,2,7,0,0-0-0;32:0,2,7,0,0-0-0;33:1,2,7,0,0-0-0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM hr_person_assignments WHERE position_id IS NULL"), "2");
  // Back to active clears the end date and records it.
  post("/api/users/batch-hr", "user_nos=31&employment_status=active");
  // COALESCE makes NULL readable as "none", so an empty text in the column would fail here.
  EXPECT_EQ(one("SELECT COALESCE(employment_end,'none') FROM users WHERE user_no=31"), "none");
  // The newest history row must hold the old end date and no new one; the sort by id picks it out
  // from the row written when the person left.
  EXPECT_EQ(
      one("SELECT old_end||'>'||COALESCE(new_end,'') FROM employment_history WHERE user_no=31 "
          "ORDER BY id DESC LIMIT 1"),
      "2026-05-31>");
}

TEST_F(BatchRoutes, AccessRefusalsChangeNobody) {
  // Zone 9 lies within 0 to 63, so it passes the range check and is refused later because it is
  // retired.
  exec("INSERT INTO timezone_retired(idx) VALUES(9)");
  // 2031-02-30 is no real day. 1999-12-31 is one, but is refused with the same message. Person 34
  // cannot take a mode alone, because a first setting also needs a group and a zone.
  struct Case {
    std::string form, msg;
  } cases[] = {
      {"mode=1", "沒有選取人員"},
      {"user_nos=1;2&mode=1", "人員位置格式錯誤"},
      {"user_nos=31&mode=4", "通行狀態無效"},
      {"user_nos=31&zone=64", "通行時段須為 0 到 63"},
      {"user_nos=31&group=0", "門組無效"},
      {"user_nos=31&group=99", "門組無效"},
      {"user_nos=31&expire=2031-02-30", "期限日期格式須為 YYYY-MM-DD"},
      {"user_nos=31&expire=1999-12-31", "期限日期格式須為 YYYY-MM-DD"},
      {"user_nos=31", "請選擇要變更的通行設定"},
      {"user_nos=31,34&mode=2",
       "位置 #34 尚無通行設定；首次設定請同時選擇通行狀態、門組與時段，整批未修改"},
      {"user_nos=31,35&mode=2", "位置 #35 已不存在；整批未修改"},
      {"user_nos=31,32&zone=9",
       "位置 #31：所選時段已移除，請重新載入人員並改選有效時段，整批未修改"},
  };
  for (const auto& c : cases) {
    json r = post("/api/users/batch-roveva", c.form);
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.form;
  }
  std::string many = "user_nos=1";
  // The list runs from 1 to 65536, one number more than allowed, and the mode is valid, so the
  // refusal comes from the count.
  for (int i = 2; i <= 65536; ++i) many += fmt::format(",{}", i);
  EXPECT_EQ(post("/api/users/batch-roveva", many + "&mode=1").value("msg", ""),
            "請選取 1 到 65,535 位人員");
  EXPECT_EQ(access(), "31:1,2,7,0,0-0-0;32:1,2,7,0,0-0-0;33:1,2,7,0,0-0-0");
}

TEST_F(BatchRoutes, AccessSavesEveryListedPersonAndKeepsDepartedLocked) {
  // Person 33 has to leave before the access batch, so that the batch meets someone who is already
  // locked.
  post("/api/users/batch-hr", "user_nos=33&employment_status=inactive&employment_end=2026-05-31");
  json r =
      post("/api/users/batch-roveva", "user_nos=31,33,34&mode=2&zone=5&group=8&expire=2031-03-01");
  EXPECT_EQ(r.value("msg", ""),
            "已一次儲存 3 位人員的通行設定；卡機尚未變更。需要寫入設備時，請再按「套用至卡機」。")
      << r.dump();
  // The batch asks for mode 2, but departed person 33 stays at 0 while taking the new zone, group
  // and expiry. Person 34 gets a first row because mode, zone and group came together. The year
  // 2031 is stored as 31.
  EXPECT_EQ(access(), "31:2,5,8,1,31-3-1;32:1,2,7,0,0-0-0;33:0,5,8,1,31-3-1;34:2,5,8,1,31-3-1");
  // The two flags are joined as text, so "11" means both are set on the row that the batch
  // created.
  EXPECT_EQ(one("SELECT fp_card_omit||card_fp_omit FROM user_roveva WHERE user_no=34"), "11");
  post("/api/users/batch-roveva", "user_nos=31&expire=none");
  // Four single zeros: the expiry flag, year, month and day. Removing the limit clears the date as
  // well as the flag.
  EXPECT_EQ(
      one("SELECT expire_enable||expire_y||expire_m||expire_d FROM user_roveva WHERE user_no=31"),
      "0000");
  // One audit row per saved access batch, not per person: the first covers three persons, the
  // second one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='users_batch_roveva_save'"), "2");
}

TEST_F(BatchRoutes, EachBatchNeedsItsOwnPermission) {
  // Each account holds a single permission and is then tried on the route that needs the other
  // one.
  auto roveva = test::sign_in_account(server_, "door", {"roveva"});
  auto people = test::sign_in_account(server_, "hr", {"people"});
  auto r = roveva.post("/api/users/batch-hr", "user_nos=31&department_id=3");
  EXPECT_EQ(r.status, "403 Forbidden") << r.body;
  r = people.post("/api/users/batch-roveva", "user_nos=31&mode=2");
  EXPECT_EQ(r.status, "403 Forbidden") << r.body;
  EXPECT_EQ(json::parse(r.body).value("msg", ""), "需要管理者權限");
  // The list mixes zone with name. This account, which holds just roveva, is refused for the whole
  // request instead of getting the part it may copy.
  r = roveva.post("/api/user/copy-range", "source=31&from=40&to=50&items=zone,name");
  EXPECT_EQ(r.status, "403 Forbidden") << r.body;
  EXPECT_EQ(json::parse(r.body).value("msg", ""), "沒有權限設定勾選的項目");
}

TEST_F(BatchRoutes, CopyRangeRefusals) {
  // From 1 to 5001 is 5001 positions, one over the limit. The items value "," holds separators
  // without an item, so it counts as nothing selected.
  struct Case {
    std::string form, msg;
  } cases[] = {
      {"source=0&from=1&to=2&items=zone", "來源用戶位置須為 1～65535"},
      {"source=31&from=x&to=2&items=zone", "開始位置須為 1～65535"},
      {"source=31&from=1&to=65536&items=zone", "結束位置須為 1～65535"},
      {"source=31&from=9&to=2&items=zone", "開始位置不可大於結束位置"},
      {"source=31&from=1&to=5001&items=zone", "一次最多設定 5000 個用戶位置，請縮小範圍"},
      {"source=31&from=1&to=10&items=zone,shoe", "不認得的項目：shoe"},
      {"source=31&from=1&to=10&items=,", "請勾選要複製的項目"},
  };
  for (const auto& c : cases) {
    json r = post("/api/user/copy-range", c.form);
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.form;
  }
  json ok_range = post("/api/user/copy-range", "source=31&from=1&to=5000&items=zone");
  // 5,000 positions pass the route's checks and reach the copy's preview.
  EXPECT_EQ(ok_range.value("targets", 0), 4999) << ok_range.dump();
}

}  // namespace
}  // namespace veko
