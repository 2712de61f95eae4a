/*
 * Drives timezone_plan_operation on a seeded database and checks both the JSON answer and the rows
 * it leaves. SetUp builds one small graph of zones, people and controllers, and the expected
 * numbers in the tests follow from it. Requests go through run, which adds the current token,
 * while doc and period build the rule that a save carries. Refusals and previews are held against
 * a dump of the tables taken beforehand; accepted operations are checked with direct SQL.
 */
#include <gtest/gtest.h>

#include "tz_fixture.h"

namespace veko::timezones {
namespace {

using nlohmann::json;
using test::week;

// Pads days up to seven but does not cut a longer list, so the eight-day case reaches the
// operation with all eight. An empty array gives a rule that is closed all week.
json doc(int root, json days, const std::string& name = "早班") {
  while (days.size() < 7) days.push_back(json::array());
  return {{"root", root}, {"name", name}, {"holiday_pass", false},
          {"level", 0},   {"end", 127},   {"days", days}};
}

json period(int s, int e, bool next = false) {
  return {{"start", s}, {"end", e}, {"next", next}};
}

// The seed links 6 to 5 and leaves 2, 3 and 4 as the lowest free numbers, which is why new slots
// and copies turn up as 2 and 3. Seeding a zone on one of those shifts the expected results.
class Editing : public test::TzDb {
 protected:
  void SetUp() override {
    zone(1, 0, week({{480, 1080}}), "日班");
    zone(5, 0, week({{0, 0}, {480, 1080}}), "平日");
    zone(6, 5, week({{0, 0}, {0, 0}, {480, 1080}}), "連結");
    zone(7, 0, week({{600, 700}}), "備用");
    zone(9, 127, week({}), "已移除・待停用核對");
    ASSERT_TRUE(conn().execute("INSERT INTO timezone_retired(idx,reusable) VALUES(9,0)"));
    ASSERT_TRUE(
        conn().execute("INSERT INTO timezone_profiles(name,snapshot) "
                       "VALUES('舊方案','{\"zones\":[],\"editors\":[]}')"));
    // Person 1 holds 5 as zone and person 2 holds it as zone2, so moving people off 5 has to
    // rewrite both columns.
    person(1, 5);
    person(2, 7, 5);
    // Two controllers make retired references countable: two people who refer to 5 give 2 × 2 = 4
    // rows once 5 is deleted.
    controller("127.0.0.1:1621@1");
    controller("127.0.0.2:1621@1");
  }
};

TEST_F(Editing, RefusalsLeaveEverythingAsItWas) {
  const std::string before = table_dump();
  // Holds only zone 1, so applying it would drop 5, 6 and 7. People still refer to 5 and 7, which
  // is why a replacement mapping is needed.
  json snapshot_without_5 = {
      {"zones",
       json::array(
           {{{"idx", 1},
             {"name", "a"},
             {"holiday_pass", false},
             {"link", 0},
             {"level", 0},
             {"days", json::array({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}})}}})},
      {"editors", json::array()}};
  json snapshot_on_9 = snapshot_without_5;
  // Both mappings in the case that uses this point at 9, a number the snapshot does contain, so
  // the refusal comes from its retirement and not from a missing target.
  snapshot_on_9["zones"][0]["idx"] = 9;
  struct Case {
    std::string what;
    json payload;
    std::string error;
    // False sends the payload as written. The stale-token case needs that, since run would
    // otherwise overwrite its "0", and the plan_load case shows that a bad id is reported without
    // a token.
    bool with_token = true;
  } cases[] = {
      {"no op", json::object(), "缺少操作"},
      {"unknown op", {{"op", "move"}}, "不支援的時段操作"},
      {"stale token",
       {{"op", "delete"}, {"root", 1}, {"replacement", 0}, {"token", "0"}},
       "資料已在其他頁面變更，請重新載入再操作；草稿尚未覆蓋",
       false},
      {"no token",
       {{"op", "plan_save"}, {"name", "x"}},
       "資料已在其他頁面變更，請重新載入再操作；草稿尚未覆蓋",
       false},
      {"plan id", {{"op", "plan_load"}, {"id", "x"}}, "方案編號無效", false},
      {"root 0", {{"op", "save"}, {"doc", doc(0, json::array())}}, "主編號需為 1～63"},
      {"root retired",
       {{"op", "save"}, {"doc", doc(9, json::array())}},
       "此編號尚待卡機清理，暫不能重用"},
      {"new on a used number",
       {{"op", "save"}, {"new", true}, {"doc", doc(1, json::array())}},
       "指定編號已被使用"},
      {"eight days",
       {{"op", "save"}, {"doc", doc(2, json::array({{}, {}, {}, {}, {}, {}, {}, {}}))}},
       "七天資料無效"},
      {"bad period",
       {{"op", "save"}, {"doc", doc(2, json::array({json::array({period(600, 500)})}))}},
       "請填有效起訖時間；跨夜結束時間應早於或等於開始時間，全天請選全天"},
      {"copy root 300", {{"op", "copy"}, {"root", 300}}, "root 編號無效"},
      {"copy missing", {{"op", "copy"}, {"root", 3}}, "時段不存在"},
      {"delete used, no replacement",
       {{"op", "delete"}, {"root", 5}, {"replacement", 0}},
       "這個時段仍被使用，請指定替代時段；不會自動改成 FREE"},
      {"replacement links back",
       {{"op", "delete"}, {"root", 5}, {"replacement", 6}},
       "替代時段仍引用準備刪除的時段，請先調整連結"},
      {"replacement is root",
       {{"op", "delete"}, {"root", 5}, {"replacement", 5}},
       "請指定另一個已存在的替代時段（不可自動改成 FREE）"},
      {"replacement missing",
       {{"op", "delete"}, {"root", 5}, {"replacement", 3}},
       "請指定另一個已存在的替代時段（不可自動改成 FREE）"},
      {"delete missing", {{"op", "delete"}, {"root", 3}, {"replacement", 0}}, "時段不存在"},
      {"replacement 256",
       {{"op", "delete"}, {"root", 5}, {"replacement", 256}},
       "replacement 編號無效"},
      {"replace without mapping",
       {{"op", "replace"}, {"snapshot", snapshot_without_5}},
       "時段 5 仍被人員引用，請指定替代對應"},
      {"replace with a bad mapping",
       {{"op", "replace"}, {"snapshot", snapshot_without_5}, {"replacements", {{"5", 4}}}},
       "缺少時段的替代對應無效"},
      {"replace onto a retired number",
       {{"op", "replace"}, {"snapshot", snapshot_on_9}, {"replacements", {{"5", 9}, {"7", 9}}}},
       "編號 9 尚待卡機清理，不能覆蓋"},
      {"plan name blank", {{"op", "plan_save"}, {"name", "  "}}, "請填寫方案名稱（最多 60 字）"},
      {"plan name 61",
       {{"op", "plan_save"}, {"name", std::string(61, 'p')}},
       "請填寫方案名稱（最多 60 字）"},
      {"plan name U+FFFD",
       {{"op", "plan_rename"}, {"id", 1}, {"name", "方\xEF\xBF\xBD"}},
       "方案名稱含有無法辨識的字元，請重新輸入名稱。"},
      {"rename missing plan", {{"op", "plan_rename"}, {"id", 99}, {"name", "新"}}, "方案不存在"},
  };
  for (const auto& c : cases) {
    auto r = run(c.payload, c.with_token);
    // Stops at the first accepted case, since r then holds no error to read and the tables may
    // have moved away from before.
    ASSERT_FALSE(r) << c.what << ": " << (r ? r->dump() : "");
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_EQ(table_dump(), before) << c.what;
  }
  auto dup = run({{"op", "plan_save"}, {"name", "舊方案"}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;
}

TEST_F(Editing, PreviewsAnswerTheChangeAndWriteNothing) {
  const std::string before = table_dump();
  auto del = run({{"op", "delete"}, {"root", 5}, {"replacement", 7}, {"preview", true}});
  ASSERT_TRUE(del) << del.error().message;
  EXPECT_EQ((*del)["selected"], 7);
  EXPECT_EQ((*del)["moved"], json::array({1, 2}));
  EXPECT_EQ((*del)["removed"], json::array({5}));
  EXPECT_EQ((*del)["changed"], json::array({5, 6}));  // 6 now links to 7
  EXPECT_EQ((*del)["people"], json::array({1, 2}));
  EXPECT_EQ((*del)["linked"], json::array());
  // Two periods on one day need two slots. The rule keeps 1 and takes the lowest free number, 2,
  // so the preview lists both although neither row is written.
  auto save =
      run({{"op", "save"},
           {"preview", true},
           {"doc", doc(1, json::array({json::array({period(480, 720), period(780, 1080)})}))}});
  ASSERT_TRUE(save) << save.error().message;
  EXPECT_EQ((*save)["changed"], json::array({1, 2}));
  EXPECT_EQ(table_dump(), before);
}

TEST_F(Editing, DeleteWithAReplacementMovesPeopleAndRetiresTheNumber) {
  auto del = run({{"op", "delete"}, {"root", 5}, {"replacement", 7}});
  ASSERT_TRUE(del) << del.error().message;
  // Person 2 had 7 and 5. Only the 5 is replaced and equal values are not merged, so 7 ends up in
  // both columns.
  EXPECT_EQ(conn()
                .query_value<std::string>(
                    "SELECT group_concat(user_no||':'||zone||':'||zone2) FROM user_roveva")
                .value(),
            "1:7:0,2:7:7");
  // A deleted number keeps a row, renamed, closed on all seven days and linked to 127, while its
  // entry with reusable 0 blocks the number.
  EXPECT_EQ(
      conn()
          .query_value<std::string>("SELECT name||'|'||link||'|'||days FROM time_zones WHERE idx=5")
          .value(),
      "已移除・待停用核對|127|0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  EXPECT_EQ(count("SELECT link FROM time_zones WHERE idx=6"), 7);
  EXPECT_EQ(count("SELECT reusable FROM timezone_retired WHERE idx=5"), 0);
  // Both people referred to 5, on both active controllers.
  EXPECT_EQ(count("SELECT COUNT(*) FROM timezone_retired_refs WHERE idx=5"), 4);
}

TEST_F(Editing, SaveGrowsAndShrinksTheSlotsOfARule) {
  auto three = run(
      {{"op", "save"},
       {"doc",
        doc(1, json::array({json::array({period(0, 60), period(120, 180), period(240, 300)})}))}});
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ((*three)["selected"], 1);
  EXPECT_EQ(
      conn().query_value<std::string>("SELECT slots FROM timezone_editors WHERE root=1").value(),
      "[1,2,3]");
  EXPECT_EQ(count("SELECT link FROM time_zones WHERE idx=2"), 3);
  // The same rule again writes the same rows but still names the root.
  const std::string before = table_dump();
  auto again = run(
      {{"op", "save"},
       {"doc",
        doc(1, json::array({json::array({period(0, 60), period(120, 180), period(240, 300)})}))}});
  ASSERT_TRUE(again);
  EXPECT_EQ(table_dump(), before);
  EXPECT_EQ((*again)["changed"], json::array({1, 2, 3}));
  // Back to one period: the two later slots become retired numbers.
  auto one = run({{"op", "save"}, {"doc", doc(1, json::array({json::array({period(0, 60)})}))}});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["removed"], json::array({2, 3}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM timezone_retired WHERE idx IN (2,3) AND reusable=0"), 2);
  // Slot 1 is now the last one, so its link goes from 2 back to the rule's end, 127.
  EXPECT_EQ(count("SELECT link FROM time_zones WHERE idx=1"), 127);
}

TEST_F(Editing, IsolateKeepsOtherRulesOnACopyOfTheOldOne) {
  // Zone 6 links to 5, so changing 5 in place would change 6's chain too. With isolate the old
  // rule moves to the free number 2, and 6 follows it there.
  auto r = run({{"op", "save"},
                {"isolate", true},
                {"doc", doc(5, json::array({json::array({period(60, 120)})}))}});
  ASSERT_TRUE(r) << r.error().message;
  // 5's old rule lives on as 2; 6 now links to the copy.
  EXPECT_EQ(
      conn().query_value<std::string>("SELECT name||'|'||days FROM time_zones WHERE idx=2").value(),
      "平日・保留原設定|0,0,480,1080,0,0,0,0,0,0,0,0,0,0");
  EXPECT_EQ(count("SELECT link FROM time_zones WHERE idx=6"), 2);
  EXPECT_EQ(conn().query_value<std::string>("SELECT days FROM time_zones WHERE idx=5").value(),
            "60,120,0,0,0,0,0,0,0,0,0,0,0,0");
}

TEST_F(Editing, CopyOfAWholeChainLinksTheCopies) {
  // The chain is 6 to 5 to 0. The copies take 2 and 3 in chain order, 2 links to 3 instead of 5,
  // and the last copy keeps the closing 0.
  auto r = run({{"op", "copy"}, {"root", 6}, {"full", true}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["selected"], 2);
  EXPECT_EQ(
      conn()
          .query_value<std::string>(
              "SELECT group_concat(idx||':'||name||':'||link) FROM time_zones WHERE idx IN (2,3)")
          .value(),
      "2:連結 副本:3,3:平日 副本:0");
}

TEST_F(Editing, ReplaceWithAMappingAndThePlanOperations) {
  auto saved = run({{"op", "plan_save"}, {"name", " 目前 "}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["msg"], "方案已更新");
  auto id = conn()
                .query_value<std::int64_t>("SELECT id FROM timezone_profiles WHERE name='目前'")
                .value();
  auto loaded = run({{"op", "plan_load"}, {"id", id}}, false);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Zones 1, 5, 6 and 7. Retired 9 has a row but is left out of a plan.
  EXPECT_EQ((*loaded)["snapshot"]["zones"].size(), 4u);

  json snap = (*loaded)["snapshot"];
  snap["zones"].erase(1);        // drop zone 5 (zones are 1, 5, 6, 7)
  snap["zones"][1]["link"] = 7;  // 6 linked to 5
  // People still refer to 5, so the snapshot needs the mapping from 5 to 1. Person 2 goes from 7:5
  // to 7:1, as zone 7 is still present.
  auto replaced = run({{"op", "replace"}, {"snapshot", snap}, {"replacements", {{"5", 1}}}});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ((*replaced)["removed"], json::array({5}));
  EXPECT_EQ((*replaced)["moved"], json::array({1, 2}));
  EXPECT_EQ(conn()
                .query_value<std::string>(
                    "SELECT group_concat(user_no||':'||zone||':'||zone2) FROM user_roveva")
                .value(),
            "1:1:0,2:7:1");

  ASSERT_TRUE(run({{"op", "plan_rename"}, {"id", id}, {"name", "改名"}}));
  ASSERT_TRUE(run({{"op", "plan_delete"}, {"id", id}}));
  ASSERT_TRUE(run({{"op", "plan_delete"}, {"id", 999}})) << "a missing plan is no error";
  EXPECT_EQ(count("SELECT COUNT(*) FROM timezone_profiles"), 1);
}

}  // namespace
}  // namespace veko::timezones
