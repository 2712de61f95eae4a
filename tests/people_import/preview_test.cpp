/*
 * Runs preview_people_import against a small stored population and checks the JSON answer: its key
 * order, counts, per-row state and message, and the takeover warnings. A takeover is a card or
 * employee number that moves from a stored person to another row's person. Whether one is reported
 * depends on what the same file does to the present holder, so the update flag and the fill mode
 * matter as much as the cells. Floor and capacity rules come in as callbacks, which keeps the
 * tests independent of device settings.
 */
#include "people_import/preview.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::people_import {
namespace {

Result<std::string> any_floor(db::Connection&, std::string_view s) { return std::string(s); }

// An empty optional means the number is allowed; a text is the reason for refusal, which the
// preview puts after "#1001 超過上限；".
Result<std::optional<std::string>> up_to_1000(db::Connection&, std::uint32_t user_no) {
  if (user_no <= 1000) return std::optional<std::string>();
  return std::optional<std::string>("用戶位置只能 1～1000");
}

class ImportPreview : public ::testing::Test {
 protected:
  // Person 5 holds the employee number and card that the takeover tests compete for: 39700 * 65536
  // + 12479 = 2601791679. Person 6 has no name, which is needed for the message without a name in
  // brackets.
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    for (const char* sql : {
             "INSERT INTO users(user_no,name,emp_id,card_tag,card_display) VALUES(5,'王','E5',2601791679,'39700:12479')",
             "INSERT INTO users(user_no,name) VALUES(6,'')",
             "INSERT INTO hr_departments(name) VALUES('研發')",
         })
      ASSERT_TRUE(conn_->execute(sql)) << sql;
  }
  // ordered_json keeps the keys in the order of the answer; plain nlohmann::json would sort them
  // and hide a change of order.
  nlohmann::ordered_json preview(const std::string& text, bool update = true, FillMode fill = FillMode::none) {
    return nlohmann::ordered_json::parse(preview_people_import(*conn_, text, update, fill, any_floor, up_to_1000));
  }
  // Uses EXPECT because the fatal ASSERT macros only work in functions that return void.
  std::vector<std::string> takeovers(const std::string& text, bool update = true, FillMode fill = FillMode::none) {
    const auto j = preview(text, update, fill);
    EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
    return j["takeovers"].get<std::vector<std::string>>();
  }
  test::TempDir dir_;
  // Declared after dir_ so that it is destroyed first, before the directory that holds its
  // database file.
  std::optional<db::Connection> conn_;
};

TEST_F(ImportPreview, AnswerKeysAndTakeoverText) {
  // Three creations: one without a number, and two with unused numbers. "Sales" occurs twice but
  // is listed once as new, and 研發 is already stored. Row 3 asks for the card of person 5.
  const auto j = preview("user_no,name,card,department,phone\n,甲,,Sales,0912\n8,乙,,Sales,\n7,丙,39700:12479,研發,\n");
  ASSERT_TRUE(j["ok"].get<bool>()) << j.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "total", "policy_count", "profile_count", "create", "update", "skip",
                                            "delete", "clear", "new_departments", "takeovers", "rows"}));
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["profile_count"], 1);
  EXPECT_EQ(j["create"], 3);
  EXPECT_EQ(j["new_departments"], nlohmann::json::array({"Sales"}));
  EXPECT_EQ(j["takeovers"],
            nlohmann::json::array({"第 3 列：卡號 39700:12479 原屬 #5（王），匯入後改給 #7，#5 的卡號會清空"}));
  std::vector<std::string> row_keys;
  for (const auto& [k, v] : j["rows"][2].items()) row_keys.push_back(k);
  EXPECT_EQ(row_keys, (std::vector<std::string>{
                          "line", "user_no", "name", "emp_id", "card", "has_pin", "has_legacy_profile", "has_policy",
                          "roveva_mode", "door_group", "time_zone", "department1", "department1_name", "department2",
                          "department2_name", "attendance_group", "attendance_group_name", "expiry_enabled", "state",
                          "message"}));
  EXPECT_EQ(j["rows"][0]["user_no"], nullptr);
  EXPECT_EQ(j["rows"][0]["message"], "由系統分配位置");
  EXPECT_EQ(j["rows"][2]["card"], "39700:12479");
  EXPECT_EQ(j["rows"][2]["message"], "用指定位置建立");
}

TEST_F(ImportPreview, NoTakeoverWhenTheHolderIsRewrittenToo) {
  const std::string to_seven = "7,丙,39700:12479\n";
  // Person 5 gives up the card in the same file, by taking 1:1 here and by a blank cell under
  // clear in the next line. Under none a blank cell changes nothing, so the card is still with
  // person 5 and the warning appears.
  EXPECT_EQ(takeovers("user_no,name,card\n5,王,1:1\n" + to_seven).size(), 0u);
  EXPECT_EQ(takeovers("user_no,name,card\n5,王,\n" + to_seven, true, FillMode::clear).size(), 0u);
  EXPECT_EQ(takeovers("user_no,name,card\n5,王,\n" + to_seven, true, FillMode::none).size(), 1u);
  // With only a number filled in, clear mode deletes person 5, so nobody is left to lose the card.
  EXPECT_EQ(takeovers("user_no,name,card\n5,,\n" + to_seven, true, FillMode::clear).size(), 0u);
  // The holder on a skipped line keeps its card, so the takeover stands.
  EXPECT_EQ(takeovers("user_no,name,card\n5,王,1:1\n" + to_seven, false).size(), 1u);
  // A stored person on a skipped line takes nothing over.
  EXPECT_EQ(takeovers("user_no,name,card\n6,己,39700:12479\n", false).size(), 0u);
  // Without a number the line takes the holder's number: an update, not a takeover.
  EXPECT_EQ(takeovers("name,emp_id\n新人,E5\n").size(), 0u);
  // With no target number the text names a newly added person, since the position is not known
  // until the import assigns it.
  EXPECT_EQ(takeover_message({.line = 1, .card = false, .value = "E5", .holder = 5, .holder_name = "王", .target = {}}),
            "第 1 列：工號 E5 原屬 #5（王），匯入後改給 新增的人員，#5 的工號會清空");
  // Rewriting person 6 does not matter here, because E5 belongs to person 5.
  EXPECT_EQ(takeovers("user_no,name,emp_id\n9,新人,E5\n6,己,x\n").size(), 1u);
  ASSERT_TRUE(conn_->execute("UPDATE users SET emp_id='E6' WHERE user_no=6"));
  EXPECT_EQ(takeovers("user_no,name,emp_id\n9,新人,E6\n"),
            std::vector<std::string>{"第 1 列：工號 E6 原屬 #6，匯入後改給 #9，#6 的工號會清空"});
}

TEST_F(ImportPreview, StatesAndRefusals) {
  struct Case {
    std::string text;
    bool update;
    FillMode fill;
    std::string state, message;
  } cases[] = {
      {"user_no,name\n5,\n", true, FillMode::clear, "刪除", "整列只有用戶位置；刪除 #5（下次同步從卡機移除）"},
      {"user_no,name\n5,\n", true, FillMode::empty, "略過", "整列只有用戶位置；選「以表格為主」才會刪除"},
      {"user_no,name\n5,\n", false, FillMode::clear, "略過", "整列只有用戶位置；選「以表格為主」才會刪除"},
      {"user_no,name\n9,\n", true, FillMode::clear, "略過", "整列只有用戶位置，系統內也沒有這位"},
      {"user_no,name\n5,王\n", true, FillMode::none, "更新", "位置 #5 已存在；更新姓名、工號、別名及有填寫的卡號／密碼"},
      {"user_no,name\n5,王\n", false, FillMode::none, "略過", "位置 #5 已存在"},
  };
  // A row with nothing but a number deletes only when the fill mode is clear, updating is on and
  // the person exists; each of the other combinations is skipped with its own reason or the shared
  // one.
  for (const auto& c : cases) {
    const auto j = preview(c.text, c.update, c.fill);
    ASSERT_TRUE(j["ok"].get<bool>()) << j.dump();
    EXPECT_EQ(j["rows"][0]["state"], c.state) << c.text;
    EXPECT_EQ(j["rows"][0]["message"], c.message) << c.text;
  }
  EXPECT_EQ(preview("user_no,name\n5,\n", true, FillMode::clear)["delete"], 1);
  // The blank phone counts as a clearing although person 5 has no phone stored.
  EXPECT_EQ(preview("user_no,name,phone\n5,王,\n", true, FillMode::clear)["clear"], 1);

  struct Refusal {
    std::string text, msg;
  } refusals[] = {
      {"user_no,name\n5,甲\n5,乙\n", "第 2 列：用戶位置 #5 在檔案中重複"},
      {"user_no,name\n1001,甲\n", "第 1 列：#1001 超過上限；用戶位置只能 1～1000"},
      {"name,emp_id\n甲,X\n乙,X\n", "第 2 列：工號 X 在檔案中重複"},
      {"name,card\n甲,1:1\n乙,1:1\n", "第 2 列：卡號在匯入檔內重複"},
      {"name\n", "請提供標題列與至少一筆人員資料"},
  };
  for (const auto& r : refusals) {
    const auto j = preview(r.text);
    EXPECT_FALSE(j["ok"].get<bool>()) << r.text;
    EXPECT_EQ(j["msg"], r.msg) << r.text;
  }
  // The capacity applies to new positions only.
  ASSERT_TRUE(conn_->execute("INSERT INTO users(user_no,name) VALUES(2000,'舊')"));
  // 2000 is above the limit of 1000 but already stored, so updating that person must still work.
  EXPECT_TRUE(preview("user_no,name\n2000,舊\n")["ok"].get<bool>());
}

}  // namespace
}  // namespace veko::people_import
