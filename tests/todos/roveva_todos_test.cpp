// The access items from the link monitor, the pending clears, the job listings
// and the people tables of a migrated database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "todos/todo_fixture.h"

namespace veko::test {
namespace {

// Adds a prefix filter over `keys()`, which passes through `build_todo_list`; `item()` and
// `collected()` look at the collected items directly.
class RovevaTodos : public TodoTest {
 protected:
  std::vector<std::string> keys_with(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& k : keys(access_only()))
      if (k.starts_with(prefix)) out.push_back(k);
    return out;
  }
};

// The limits lie between 60 and 61 seconds and between 300 and 301. The signature names the class
// and not the drift, so 61 and 300 seconds share "1to5m". The minutes shown are rounded: -150
// seconds is -2.5 minutes and reads as -3, and 301 seconds still reads as 5 although its class is
// "gt5m".
TEST_F(RovevaTodos, ClockDriftClasses) {
  struct Case {
    int drift;
    const char* reason;  // empty: no item
    const char* signature;
  } cases[] = {
      {60, "", ""},
      {61, "與系統時間相差約 1 分鐘，可能影響打卡時間。", "1to5m"},
      {-150, "與系統時間相差約 -3 分鐘，可能影響打卡時間。", "1to5m"},
      {300, "與系統時間相差約 5 分鐘，可能影響打卡時間。", "1to5m"},
      {301, "與系統時間相差約 5 分鐘，可能影響打卡時間。", "gt5m"},
  };
  // The key is split at '@': the address keeps its port and the node is 1. The link was checked 10
  // seconds ago, recent enough for clock items to be made.
  online_controller("10.0.0.9:1621@1", "大門");
  for (const auto& c : cases) {
    exec(fmt::format("INSERT OR REPLACE INTO device_clock(device_key,drift) VALUES('10.0.0.9:1621@1',{})", c.drift));
    const bool made = collected(access_only(), "clock_drift:10.0.0.9:1621@1");
    EXPECT_EQ(made, *c.reason != '\0') << c.drift;
    // `item()` fails the test when the key is missing, so cases without an item must stop here.
    if (!made) continue;
    auto i = item(access_only(), "clock_drift:10.0.0.9:1621@1");
    EXPECT_EQ(i.reason, c.reason) << c.drift;
    EXPECT_EQ(i.signature, c.signature) << c.drift;
    EXPECT_EQ(i.meta, "10.0.0.9:1621@1");
    EXPECT_TRUE(i.snoozable);
  }
}

// Each case changes one thing about a controller that answered 30 seconds ago and names the single
// link item expected, or none. The probe cases show that the later check decides in both
// directions: a probe 100 seconds old overrules a poll 200 seconds old, whether it answered or
// stayed silent.
TEST_F(RovevaTodos, LinkStates) {
  struct Case {
    const char* name;
    std::string sql;  // for controller k@1, checked `ago` seconds back
    const char* key;  // the link item, empty for none
    const char* title;
    // A null reason means that the text is not compared.
    const char* reason;
  } cases[] = {
      {"answering", "UPDATE event_transport_health SET state='response' WHERE source_device='k@1'", "", "", ""},
      {"poll failing", "UPDATE event_transport_health SET state='transport_error' WHERE source_device='k@1'",
       "device_offline:k@1", "卡機連線中斷", "最近輪詢無法連到卡機。請確認設備供電、網路及 IP／連接埠設定。"},
      {"taken", "UPDATE event_transport_health SET state='transport_error' WHERE source_device='k@1';"
                "INSERT INTO event_transport_detail(source_device,detail) VALUES('k@1','連線被其他軟體佔用')",
       "device_offline:k@1", "卡機連線被其他軟體佔用", nullptr},
      {"not checked lately", "UPDATE event_transport_health SET checked_at='" + stamp(400) + "' WHERE source_device='k@1'",
       "device_stale:k@1", "卡機狀態已過期", "設備狀態超過 5 分鐘未更新，請確認主機監看服務。"},
      {"held", "INSERT INTO queue_holds(device,reason) VALUES('k@1','head_changed')", "", "", ""},
      {"recent probe answered", "UPDATE event_transport_health SET state='transport_error',checked_at='" + stamp(200) +
                                    "' WHERE source_device='k@1';INSERT INTO device_probe_health(device_key,state,"
                                    "checked_at) VALUES('k@1','response','" + stamp(100) + ".250')",
       "", "", ""},
      {"recent probe silent", "UPDATE event_transport_health SET checked_at='" + stamp(200) + "' WHERE source_device="
                              "'k@1';INSERT INTO device_probe_health(device_key,state,checked_at) VALUES('k@1',"
                              "'transport_error','" + stamp(100) + "')",
       "device_offline:k@1", "卡機連線中斷", "最近一次唯讀連線測試未收到指定站號回應。請確認卡機供電、網路與站號設定。"},
  };
  for (const auto& c : cases) {
    // Each case starts again from the same two controllers, without rows of the case before.
    exec("DELETE FROM configured_devices;DELETE FROM event_transport_health;DELETE FROM queue_holds;"
         "DELETE FROM device_probe_health;DELETE FROM event_transport_detail");
    online_controller("k@1", "後門", 30);
    online_controller("fresh@1", "前門", 5);  // keeps the monitor fresh
    // Must run after the controllers are inserted, because most cases update the health row that
    // `online_controller` creates.
    exec(c.sql);
    // The prefix would match "device_pending" items as well, but no case adds a pending clear.
    auto links = keys_with("device_");
    if (!*c.key) {
      EXPECT_TRUE(links.empty()) << c.name;
      continue;
    }
    // Comparing the whole list also proves that the second controller gets no link item. The
    // assertion stops the test, since the checks below need this item.
    ASSERT_EQ(links, std::vector<std::string>{c.key}) << c.name;
    auto i = item(access_only(), c.key);
    EXPECT_EQ(i.title, c.title) << c.name;
    if (c.reason) {
      EXPECT_EQ(i.reason, c.reason) << c.name;
    }
    EXPECT_EQ(i.subject, "後門 · k@1") << c.name;
  }
}

// With a single controller its last check is the only sign of life of the monitor. At 299 seconds
// the drift and the pending clear are both listed; at 301 nothing is, not even the "device_stale"
// item that an old check gives while another controller is fresh.
TEST_F(RovevaTodos, AStaleMonitorMakesNoControllerItems) {
  for (int ago : {299, 301}) {
    exec("DELETE FROM configured_devices;DELETE FROM event_transport_health;DELETE FROM pending_clear;"
         "DELETE FROM device_clock");
    online_controller("k@1", "後門", ago);
    // 200 seconds of drift is well over the one-minute limit, so only the age of the check can
    // hold the clock item back.
    exec("INSERT INTO device_clock(device_key,drift) VALUES('k@1',200);"
         "INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(1,1,'k@1')");
    std::vector<std::string> expected;
    if (ago == 299) expected = {"clock_drift:k@1", "device_pending:k@1"};
    EXPECT_EQ(keys(access_only()), expected) << ago;
  }
}

// a@1 answers and has two pending clears and a verified one, which is not counted. The running
// item of kind "clear" puts its item in progress. b@1 has a pending clear too, but its link fails,
// so only the offline item is made.
TEST_F(RovevaTodos, PendingClearsCountOnlyOnLiveControllers) {
  online_controller("a@1", "一樓");
  online_controller("b@1", "二樓");
  exec("UPDATE event_transport_health SET state='transport_error' WHERE source_device='b@1';"
       "INSERT INTO pending_clear(person_id,user_no,device_key,state) VALUES(1,1,'a@1','pending'),(2,2,'a@1','pending'),"
       "(3,3,'a@1','verified'),(4,4,'b@1','pending');"
       "INSERT INTO apply_jobs(id,label) VALUES(5,'從卡機移除');"
       "INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,kind,state) VALUES(5,1,'a@1','','clear','running')");
  auto i = item(access_only(), "device_pending:a@1");
  EXPECT_EQ(i.subject, "一樓：2 位待移除");
  EXPECT_EQ(i.state, "progress");
  EXPECT_EQ(i.reason, "同步中，完成後自動消失。");
  EXPECT_EQ(i.signature, "0;0;2");
  EXPECT_EQ(i.target, nlohmann::json::parse(R"({"device_key":"a@1"})"));
  EXPECT_FALSE(collected(access_only(), "device_pending:b@1"));
  EXPECT_TRUE(collected(access_only(), "device_offline:b@1"));
}

// Takes one job through three stages: only skipped rows give no item, an added queued row gives
// one in progress, and a row to be confirmed turns it into one that needs action.
TEST_F(RovevaTodos, ApplyJobCounts) {
  exec("INSERT INTO apply_jobs(id,label,created_at) VALUES(7,'','2027-01-01 00:00:00');"
       "INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state,msg) VALUES"
       "(7,1,'a@1','','skipped','卡機離線，待下次套用')");
  EXPECT_FALSE(collected(access_only(), "job:7"));

  exec("INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state) VALUES(7,2,'a@1','','queued')");
  auto i = item(access_only(), "job:7");
  EXPECT_EQ(i.state, "progress");
  EXPECT_EQ(i.title, "套用工作 #7");
  EXPECT_EQ(i.subject, "人員卡機套用");
  EXPECT_EQ(i.reason, "卡機離線／待套用 1 · 執行中 1");
  // The total counts the skipped row as well as the queued one. The stored midnight is UTC and is
  // shown as 08:00 local.
  EXPECT_EQ(i.meta, "共 2 項 · 建立於 2027/01/01 08:00:00");
  // Only the last place is set, by the skipped row; the queued row leaves no mark in the
  // signature.
  EXPECT_EQ(i.signature, "0;0;0;0;1");
  EXPECT_TRUE(i.snoozable);

  // A second row of the same person slot counts once, as its weightiest state.
  exec("INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state) VALUES(7,2,'a@1','','review')");
  i = item(access_only(), "job:7");
  EXPECT_EQ(i.state, "action");
  // User 2 on a@1 now has a queued and a review row. Review wins, so the running count disappears
  // instead of standing beside it.
  EXPECT_EQ(i.reason, "結果待確認 1 · 卡機離線／待套用 1");
  EXPECT_EQ(i.signature, "1;0;0;0;1");
  // The same job could be snoozed while it was in progress.
  EXPECT_FALSE(i.snoozable);
}

// As with apply jobs, skipped rows alone make no item, but once a failed row calls for one they
// are counted in its reason and signature. The empty label is replaced by a general subject.
TEST_F(RovevaTodos, FingerprintJobs) {
  exec("INSERT INTO fingerprint_jobs(id,mode,source_device,label) VALUES(3,'copy','a@1','');"
       "INSERT INTO fingerprint_job_items(job_id,user_no,target_device,state) VALUES(3,1,'b@1','skipped')");
  EXPECT_FALSE(collected(access_only(), "fingerprint_job:3"));
  exec("INSERT INTO fingerprint_job_items(job_id,user_no,target_device,state) VALUES(3,2,'b@1','failed')");
  auto i = item(access_only(), "fingerprint_job:3");
  EXPECT_EQ(i.state, "action");
  EXPECT_EQ(i.subject, "指紋範本工作");
  EXPECT_EQ(i.reason, "資料不符 1 · 略過 1");
  EXPECT_EQ(i.signature, "0;0;1;1");
}

// Ten active people have no PIN, stored as 0, and an eleventh is inactive and stays out of the
// list and the count.
TEST_F(RovevaTodos, PeopleToTidyUp) {
  for (int n = 1; n <= 10; ++n)
    exec(fmt::format("INSERT INTO users(user_no,name,pin) VALUES({},'人{}',0);"
                     "INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES({},3,0,1)",
                     n, n, n));
  exec("INSERT INTO users(user_no,name,pin,employment_status) VALUES(11,'離職',0,'inactive');"
       "INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(11,3,0,1)");
  auto i = item(access_only(), "people_cleanup:pin_missing");
  // The subject names the first eight people and then gives the total, while the signature lists
  // all ten numbers.
  EXPECT_EQ(i.subject, "#1 人1、#2 人2、#3 人3、#4 人4、#5 人5、#6 人6、#7 人7、#8 人8 等 10 位");
  EXPECT_EQ(i.meta, "10 位");
  EXPECT_EQ(i.signature, "1,2,3,4,5,6,7,8,9,10");
  EXPECT_EQ(i.target, nlohmann::json::parse(R"({"employment":"all","user_no":1})"));

  exec("UPDATE users SET pin=4321 WHERE user_no IN (3,4)");
  // The people who share a PIN are part of the key, so another group would be another item.
  auto pins = item(access_only(), "pin_duplicate:3,4");
  EXPECT_EQ(pins.subject, "#3 人3、#4 人4");
  EXPECT_EQ(pins.meta, "2 位使用同一組密碼");

  exec("INSERT INTO legacy_unbound_controllers(area,node) VALUES(1,1),(1,2)");
  EXPECT_EQ(item(access_only(), "switch_pending").subject, "2 台卡機等待確認型號與開始收取");
  exec("INSERT INTO app_settings(key,value) VALUES('switchover_done_at','2027-01-01 00:00:00')");
  // The two unbound controllers are still in their table; the stored switchover time alone removes
  // the item.
  EXPECT_FALSE(collected(access_only(), "switch_pending"));
}

// A known reason code is shown as text and an unknown one as it stands. A hold on a controller
// that is not configured is still listed, under a general name.
TEST_F(RovevaTodos, QueueHoldReasons) {
  online_controller("a@1", "一樓");
  exec("INSERT INTO queue_holds(device,reason,held_at) VALUES('a@1','head_changed','2026-12-31 23:00:00'),"
       "('z@9','brand_new_code','2026-12-31 23:30:00')");
  auto known = item(access_only(), "queue_hold:a@1");
  EXPECT_EQ(known.reason, "移除前最舊事件已改變");
  EXPECT_EQ(known.subject, "一樓 · a@1");
  EXPECT_EQ(known.meta, "暫停時間 2027/01/01 07:00:00");
  // The signature keeps the raw code and the stored UTC time, while the meta shows that time as
  // 07:00 on the next local day.
  EXPECT_EQ(known.signature, "head_changed;2026-12-31 23:00:00");
  auto unknown = item(access_only(), "queue_hold:z@9");
  EXPECT_EQ(unknown.reason, "brand_new_code");
  EXPECT_EQ(unknown.subject, "卡機 · z@9");
  // Retiring the controller hides its hold, although the row in `queue_holds` remains.
  exec("UPDATE configured_devices SET retired_at='2026-12-31 00:00:00' WHERE device_key='a@1'");
  EXPECT_FALSE(collected(access_only(), "queue_hold:a@1"));
}

}  // namespace
}  // namespace veko::test
