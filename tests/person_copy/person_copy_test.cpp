/*
 * Checks how employee ids are stepped and how chosen fields of a template person are copied to a
 * range of positions. The fixture opens a database in a temporary folder, fixes the clock and
 * seeds template 10, person 12 and card holder 40. copy() sends a preview or an apply through
 * copy_person_range and turns either outcome into JSON, and one() then reads the tables back.
 */
#include "person_copy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

using nlohmann::json;

// The digit run keeps its zero padding until it needs more room: A009 gives A010, but A999 gives
// A1000. Text that does not end in a digit has no successor, so ABC, X1Y and the empty id give
// nullopt.
TEST(NextEmployeeId, RaisesTheTrailingDigits) {
  struct Case {
    const char* id;
    std::uint64_t step;
    std::optional<std::string> next;
  } cases[] = {
      {"A009", 1, "A010"}, {"A999", 1, "A1000"}, {"E099", 1, "E100"}, {"E099", 3, "E102"},
      {"7", 2, "9"},       {"ABC", 1, std::nullopt}, {"", 1, std::nullopt}, {"X1Y", 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(next_employee_id(c.id, c.step), c.next) << c.id << "+" << c.step;
}

// Template #10 (card 100, employee id E099, mode 3, zone 2, group 7) and the
// persons around it.
class PersonCopy : public ::testing::Test {
 protected:
  // Position 40 holds card 102, the number that position 12 receives when the template's card 100
  // is counted up over 11 and 12. Person 12 has a pin but no card or employee id, so tests can
  // tell kept values from copied ones.
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    exec("INSERT INTO roveva_groups(id,name) VALUES(7,'辦公室');"
         "INSERT INTO users(user_no,name,alias,emp_id,card_tag,card_display,pin,lift_floors) VALUES"
         "(10,'範本','T','E099',100,'0:00100',4321,'1F,2F'),(12,'舊人','','',0,'',1111,''),"
         "(40,'持卡人','','',102,'0:00102',0,'');"
         "INSERT INTO person_identity(user_no,created_at) VALUES(10,''),(12,''),(40,'');"
         "INSERT INTO user_roveva(user_no,mode,zone,group_id,expire_enable,expire_y,expire_m,expire_d) VALUES"
         "(10,3,2,7,1,27,12,31);"
         "INSERT INTO legacy_user_profiles(user_no,gender,phone,car_no) VALUES(10,1,'0912','ABC-1234');");
  }
  void exec(const std::string& sql) {
    auto r = conn_->exec_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // A NULL column and a failed query come back as different marker texts, so neither can pass for
  // an empty string.
  std::string one(const std::string& sql) {
    auto v = conn_->query_value<std::optional<std::string>>(sql);
    return v ? v->value_or("<null>") : "<error " + v.error().message + ">";
  }
  // The answer object, or {"refusal": text}.
  json copy(std::uint32_t from, std::uint32_t to, const std::string& items, bool apply) {
    auto r = copy_person_range(*conn_, PersonCopyRequest{10, from, to, items, apply, 1});
    if (!r) return json{{"refusal", r.error().message}};
    return json::parse(*r);
  }

  // Declaration order matters: scoped_ refers to fake_, and conn_ is destroyed before dir_, so the
  // database closes before its folder goes away.
  test::FakeClock fake_;  // 2027-01-01
  ScopedClock scoped_{fake_};
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

// The range 10 to 12 includes the template, which is passed over: 11 is created with card 101 and
// 12 updated with card 102.
TEST_F(PersonCopy, ACardHeldElsewhereStopsTheWholeBatch) {
  exec("UPDATE users SET card_tag=0 WHERE user_no=40");
  json preview = copy(10, 12, "card,name", false);
  EXPECT_EQ(preview["ok"], true) << preview.dump();
  EXPECT_EQ(preview["card_first"], "0:00101");
  EXPECT_EQ(preview["card_last"], "0:00102");
  EXPECT_EQ(preview["emp_first"], "E100");
  EXPECT_EQ(preview["emp_last"], "E101");
  EXPECT_EQ(preview["update"], 1);
  EXPECT_EQ(preview["create"], 1);

  // Card 102 returns to person 40, so only position 12 conflicts. Position 11 must still not be
  // created, although card 101 is free.
  exec("UPDATE users SET card_tag=102 WHERE user_no=40");
  json refused = copy(10, 12, "card,name", true);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["msg"], "有卡號或工號和其他人員重複，整批未儲存");
  EXPECT_EQ(refused["problems"], json::parse(R"(["卡號 0:00102（給 #12）已屬於 #40 持卡人"])"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE user_no=11"), "0");
  // Card 0 joined with an empty employee id reads "0", which shows that both fields of person 12
  // are untouched.
  EXPECT_EQ(one("SELECT card_tag||emp_id FROM users WHERE user_no=12"), "0");
}

TEST_F(PersonCopy, ApplyStoresEveryTargetInOneTransaction) {
  exec("UPDATE users SET card_tag=0 WHERE user_no=40");
  json done = copy(11, 12, "card,name,expire,car,lift", true);
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["msg"], "已設定 2 位（更新 1、新增 1）；只存在電腦，寫入卡機請按「同步卡機」");
  EXPECT_EQ(done["user_nos"], json::parse("[11,12]"));
  // The pin is not among the chosen items: new person 11 gets 0 and person 12 keeps 1111.
  EXPECT_EQ(one("SELECT group_concat(user_no||':'||name||':'||emp_id||':'||card_tag||':'||pin||':'||lift_floors,' ') "
                "FROM users WHERE user_no IN (11,12)"),
            "11:範本:E100:101:0:1F,2F 12:範本:E101:102:1111:1F,2F");
  // Both start from the template's whole row, since neither has one; the new
  // person takes the built-in group as the group was not chosen.
  EXPECT_EQ(one("SELECT group_concat(user_no||':'||mode||':'||zone||':'||(group_id=7)||':'||expire_y,' ') FROM "
                "user_roveva WHERE user_no IN (11,12)"),
            "11:3:2:0:27 12:3:2:1:27");
  // Only the car number was chosen, so the phone stays NULL and prints as "-".
  EXPECT_EQ(one("SELECT car_no||'/'||COALESCE(phone,'-') FROM legacy_user_profiles WHERE user_no=11"), "ABC-1234/-");
  EXPECT_EQ(one("SELECT COUNT(*) FROM person_identity WHERE user_no=11 AND retired_at IS NULL"), "1");
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='person_copy_range'"), "#10 → 11-12");
}

TEST_F(PersonCopy, NewPersonsTakeTheBuiltInGroupAndLeaversGetNoAccess) {
  exec("UPDATE users SET employment_status='inactive' WHERE user_no=12;"
       "INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(12,1,0,7)");
  json done = copy(11, 12, "roveva,zone", true);
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(one("SELECT mode||':'||zone||':'||(group_id=(SELECT id FROM roveva_groups WHERE builtin='all')) "
                "FROM user_roveva WHERE user_no=11"),
            "3:2:1");
  // An inactive person receives mode 0 instead of the template's 3. The chosen zone 2 is copied,
  // and the existing group 7 stays because groups were not chosen.
  EXPECT_EQ(one("SELECT mode||':'||zone||':'||group_id FROM user_roveva WHERE user_no=12"), "0:2:7");
}

TEST_F(PersonCopy, RefusalsBeforeAnyTarget) {
  struct Case {
    std::uint32_t from, to;
    const char* items;
    const char* refusal;
  } cases[] = {
      {10, 10, "name", "範圍內只有這位人員自己"},
      {11, 12, "attendance", "這位人員今天沒有指派考勤方案，無法複製考勤組別"},
      {11, 12, "dept", "這位人員沒有部門或職稱，無法複製"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy(c.from, c.to, c.items, false)["refusal"], c.refusal) << c.items;
  // From here each step alters the template and leaves it altered, so the order counts. An id
  // without trailing digits is refused, while an empty id is accepted and leaves the target's id
  // empty.
  exec("UPDATE users SET emp_id='ABC' WHERE user_no=10");
  EXPECT_EQ(copy(11, 12, "name", false)["refusal"],
            "這位人員的工號結尾不是數字，無法依序遞增；請先修改工號或不要勾選「姓名＋別名＋工號」");
  exec("UPDATE users SET emp_id='' WHERE user_no=10");
  ASSERT_EQ(copy(11, 11, "name", true)["ok"], true);
  EXPECT_EQ(one("SELECT name||'/'||emp_id FROM users WHERE user_no=11"), "範本/");
  exec("DELETE FROM user_roveva WHERE user_no=10");
  EXPECT_EQ(copy(13, 14, "expire", false)["refusal"],
            "這位人員還沒有通行設定，無法複製管制模式、時段、門組或期限");
  exec("UPDATE users SET card_tag=0 WHERE user_no=10");
  EXPECT_EQ(copy(13, 14, "card", false)["refusal"], "這位人員沒有卡號，無法依序產生卡號");

  // With this device configured, positions end at 1023, so a range ending at 1024 is refused.
  exec("INSERT INTO configured_devices(device_key,address,node,name,model) VALUES('h@1','10.0.0.9:1621',1,'H','H')");
  EXPECT_EQ(copy(1000, 1024, "name", false)["refusal"],
            "結束位置超過上限；用戶位置只能 1～1023：系統有 H 系列卡機（AR-721H），卡機存不下更多人");
}

}  // namespace
}  // namespace veko
