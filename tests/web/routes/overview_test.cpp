// The dashboard feed through the real local router.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "overview_feed.h"
#include "support/http/route_fixture.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Surrounding blanks are trimmed and the local offset +08:00 is added. A date without a time, a
// day that does not exist such as 30 February, and an empty text give no value, not a guessed one.
TEST(FeedTime, StoredLocalTimesAsRfc3339) {
  struct Case {
    const char* stored;
    std::optional<std::string> at;
  } cases[] = {
      {"2027-01-01 07:05:09", "2027-01-01T07:05:09+08:00"},
      {"  2027-01-01 00:00:00\n", "2027-01-01T00:00:00+08:00"},
      {"2027-01-01", std::nullopt},
      {"2027-02-30 07:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_time(c.stored), c.at) << c.stored;
}

class Overview : public test::RouteTest {  // 2027-01-01 08:00 local
 protected:

  // Every event added here has the same func_code, person, card and device, so differences in kind
  // and tone can come only from the event name.
  void add_event(const std::string& at, const std::string& name) {
    exec(fmt::format("INSERT INTO roveva_events(node,event_time,func_code,event_name,user_no,card_display,"
                     "name_snapshot,device_name_snapshot,source_device) VALUES(2,'{}',11,'{}',5,'0:01001','王小明',"
                     "'大門','10.0.0.5:1621@2')",
                     at, name));
  }
};

TEST_F(Overview, EventTonesAndKinds) {
  struct Case {
    const char* name;
    const char* kind;
    const char* tone;
  } cases[] = {
      {"允許｜刷卡", "pass", "ok"},          {"拒絕｜卡片無效", "pass", "bad"},
      {"設備｜副讀卡機上線", "device", "ok"}, {"設備｜電源恢復", "device", "ok"},
      {"設備｜副讀卡機離線", "device", "warn"}, {"設備｜電源中斷", "device", "warn"},
      {"故障｜門鎖操作失敗", "device", "bad"}, {"保全｜啟用", "device", "info"},
  };
  int minute = 0;
  // Case i happens at 07:0i, so table order is time order; the feed lists newest first and will
  // show the cases reversed.
  for (const auto& c : cases) add_event(fmt::format("2027-01-01 07:{:02}:00", minute++), c.name);
  add_event("2026-12-31 23:59:59", "允許｜刷卡");  // yesterday: not in the feed
  // These rows cover the other feed sources: a remote opening at 07:30, a lost link at 07:40 and a
  // failed backup that ended at 03:00:05.
  exec("INSERT INTO door_commands(device_key,node,door,actor_id,actor_name,device_name_snapshot,state,created_at) "
       "VALUES('10.0.0.5:1621@2',2,'1',1,'boss','大門','sent_unconfirmed','2027-01-01 07:30:00');"
       "INSERT INTO device_link_log(source_device,state,at) VALUES('10.0.0.5:1621@2','offline','2027-01-01 07:40:00');"
       "INSERT INTO scheduled_backup_runs(run_date,status,detail,started_at,finished_at) VALUES"
       "('2027-01-01','failed','磁碟已滿','2027-01-01 03:00:00','2027-01-01 03:00:05');");
  json o = get(admin_, "/api/overview");
  ASSERT_EQ(o.value("ok", false), true) << o.dump();
  EXPECT_EQ(o["now"], "2027-01-01T08:00:00+08:00");
  // Just the allowed card of today counts as a pass. The refused card, yesterday's event and the
  // administrator's remote opening do not raise either figure.
  EXPECT_EQ(o["today"], json::parse(R"({"passes":1,"present":1})"));
  const json& feed = o["feed"];
  // Eight cases, one door command, one link change and one backup make 11; the event of 23:59:59
  // yesterday is left out.
  ASSERT_EQ(feed.size(), 11u) << feed.dump();
  EXPECT_EQ(feed[0]["text"], "連線｜主機連不上卡機");
  EXPECT_EQ(feed[0]["tone"], "warn");
  EXPECT_EQ(feed[1]["kind"], "pass");
  // A command sent but not confirmed is shown as a pass with a warning tone, neither ok nor bad.
  EXPECT_EQ(feed[1]["tone"], "warn");
  EXPECT_EQ(feed[1]["name"], "boss（管理者）");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Link and door command are newer and take places 0 and 1, so the events fill 2 to 9: case 0
    // at 07:00 is feed[9] and case 7 at 07:07 is feed[2].
    const json& item = feed[9 - i];
    EXPECT_EQ(item["text"], cases[i].name);
    EXPECT_EQ(item["kind"], cases[i].kind) << cases[i].name;
    EXPECT_EQ(item["tone"], cases[i].tone) << cases[i].name;
    EXPECT_EQ(item["device"], "2-大門");
    EXPECT_EQ(item["card"], "0:01001");
  }
  // The backup item is timed by finished_at (03:00:05), not by started_at (03:00:00).
  EXPECT_EQ(feed[10], json::parse(R"({"at":"2027-01-01T03:00:05+08:00","kind":"system","tone":"bad","device":"系統",
    "device_key":"","name":"","text":"備份｜每日備份失敗：磁碟已滿"})"));

  // A run still in progress is no news, so its item goes and 11 becomes 10.
  exec("UPDATE scheduled_backup_runs SET status='running'");
  EXPECT_EQ(get(admin_, "/api/overview")["feed"].size(), 10u);
}

TEST_F(Overview, BlocksFollowThePermissions) {
  add_event("2027-01-01 07:00:00", "允許｜刷卡");
  auto clerk = test::sign_in_account(server_, "clerk", {"people"});
  json people = get(clerk, "/api/overview");
  // The default of -1 tells an absent block from a real count of 0.
  EXPECT_EQ(people.value("people", -1), 0);
  EXPECT_FALSE(people.contains("devices"));
  EXPECT_FALSE(people.contains("today"));
  // The feed is still present for this account, but as an empty array: the card event is not for
  // someone with the people permission alone.
  EXPECT_EQ(people["feed"], json::array());

  exec("INSERT INTO scheduled_backup_runs(run_date,status,finished_at) VALUES('2027-01-01','ok','2027-01-01 03:00:00')");
  auto door = test::sign_in_account(server_, "door", {"roveva"});
  json seen = get(door, "/api/overview");
  EXPECT_TRUE(seen.contains("today"));
  EXPECT_TRUE(seen.contains("sync"));
  ASSERT_EQ(seen["feed"].size(), 1u) << seen.dump();  // no backup item without "system"
  EXPECT_EQ(seen["feed"][0]["card"], "0:01001");

  json full = get(admin_, "/api/overview");
  // The administrator sees both the card event and the backup that the door account was not shown.
  EXPECT_EQ(full["feed"].size(), 2u);
  EXPECT_TRUE(full.contains("sync"));
  EXPECT_TRUE(full.contains("ingestion"));

  // The compact form drops blocks even for an account that may see them all, so the cut comes from
  // the parameter and not from permissions.
  json compact = get(admin_, "/api/overview?compact=1");
  EXPECT_TRUE(compact.contains("devices"));
  EXPECT_TRUE(compact.contains("ingestion"));
  for (const char* absent : {"attendance", "people", "today", "feed", "sync"})
    EXPECT_FALSE(compact.contains(absent)) << absent;
}

TEST_F(Overview, AtMostTwoHundredItems) {
  // i runs from 0 to 249, five events per minute: i=249 gives 249/5=49 and 249%5=4, thus 07:49:04.
  // The 60 link rows all fall in the hour before, so they are the older ones.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<249) "
       "INSERT INTO roveva_events(node,event_time,func_code,event_name,source_device) "
       "SELECT 1,'2027-01-01 07:'||printf('%02d',i/5)||':'||printf('%02d',i%5),11,'允許｜刷卡','k' FROM n;"
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<59) "
       "INSERT INTO device_link_log(source_device,state,at) "
       "SELECT 'k','online','2027-01-01 06:'||printf('%02d',i)||':00' FROM n;");
  json o = get(admin_, "/api/overview");
  ASSERT_EQ(o["feed"].size(), 200u);
  EXPECT_EQ(o["feed"][0]["at"], "2027-01-01T07:49:04+08:00");
  // 310 rows compete for 200 places. The newest 200 are all card events, so the cut must come
  // after merging the sources by time.
  EXPECT_EQ(o["feed"][199]["kind"], "pass");
  // The daily count is taken apart from the feed and is not held down by its limit of 200.
  EXPECT_EQ(o["today"]["passes"], 250);
}

}  // namespace
}  // namespace veko::web
