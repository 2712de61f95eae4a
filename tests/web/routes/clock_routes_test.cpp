// The clock schedule and the manual clock sync through the real local router, with
// the controller simulated on 127.0.0.4.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/http/route_fixture.h"
#include "support/simulator/controller_sim.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Checks the daily clock schedule and the manual sync against a simulated controller, with the
// host clock fixed at this moment. The fixture starts the simulator and stores it as a configured
// device, so a sync request travels through the routes to real frames on loopback. Results are
// read from four places: the reply, the tables, the audit rows and the simulator's log of what it
// received. The log is what proves that a refusal sent nothing and that a sync wrote once.
constexpr std::int64_t kNow = 1798761600;  // 2027-01-01 00:00:00 UTC, 08:00 local

class ClockRoutes : public test::RouteTest {  // the clock at kNow
 protected:
  sim::ControllerSim ctrl_{sim::Series::E, 2, "127.0.0.4"};
  std::string key_;

  void SetUp() override {
    ASSERT_TRUE(ctrl_.start());
    // Taken after the simulator has started, and stored in the same form that the sync request
    // sends, address then node.
    key_ = ctrl_.address() + "@2";
    exec(fmt::format("INSERT INTO configured_devices(device_key,address,node,name) VALUES('{}','{}',2,'大門')",
                     key_, ctrl_.address()));
  }
  // Leaves out the preview time, which is optional; tests that need it append it.
  std::string sync_form() { return "device=" + key_; }
};

TEST_F(ClockRoutes, ScheduleTimesAreCheckedSortedAndStored) {
  // Nothing is stored yet, so these are the defaults: on, not at startup, once at midnight.
  EXPECT_EQ(json::parse(admin_.get("/api/clock/schedule").body),
            json::parse(R"({"ok":true,"enabled":true,"at_startup":false,"times":["00:00"],"runs":[]})"));
  // One bad time refuses the whole list, as with 08:00,24:00. The hour needs two digits and 24:00
  // isn't accepted for midnight.
  struct Case {
    const char* times;
    const char* msg;
  } refused[] = {
      {"01:00,02:00,03:00,04:00,7:00", "最多 4 組校時時間"},  // the count before any format
      {"7:00", "時間「7:00」格式須為 HH:MM"},
      {"08:00,24:00", "時間「24:00」格式須為 HH:MM"},
      {"12:60", "時間「12:60」格式須為 HH:MM"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(post("/api/clock/schedule", fmt::format("enabled=1&times={}", c.times)).value("msg", ""),
              c.msg)
        << c.times;
  // No setting is written by the refused posts, not even the enabled flag they carried.
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'clock_sync%'"), "0");

  // The spaces are trimmed, the repeated 12:00 and the empty last entry dropped, and the rest
  // sorted to 00:00,12:00. Only 1 counts as on: enabled=true is stored as 0, at_startup=1 as 1.
  json saved = post("/api/clock/schedule", "enabled=true&at_startup=1&times=%2012:00%20,12:00,00:00,");
  EXPECT_EQ(saved.value("msg", ""), "自動校時設定已儲存");
  EXPECT_EQ(one("SELECT group_concat(key||'='||value,' ') FROM (SELECT * FROM app_settings WHERE key LIKE "
                "'clock_sync%' ORDER BY key)"),
            "clock_sync_enabled=0 clock_sync_startup=1 clock_sync_times=00:00,12:00");
  exec("INSERT INTO clock_sync_runs(slot,run_date,ok,failed,detail) VALUES('00:00','2026-12-31',1,0,''),"
       "('startup 08:00:01','2027-01-01',0,1,'x：讀取時鐘失敗')");
  json got = json::parse(admin_.get("/api/clock/schedule").body);
  EXPECT_EQ(got["times"], json::parse(R"(["00:00","12:00"])"));
  ASSERT_EQ(got["runs"].size(), 2u);
  // The run with the later date comes first.
  EXPECT_EQ(got["runs"][0]["slot"], "startup 08:00:01");
  EXPECT_EQ(got["runs"][0]["failed"], 1);

  post("/api/clock/schedule", "enabled=1&times=");
  // An empty list is a choice of its own and stays empty; it doesn't fall back to the default
  // midnight.
  EXPECT_EQ(json::parse(admin_.get("/api/clock/schedule").body)["times"], json::array());
}

TEST_F(ClockRoutes, RefusalsSendNoFrame) {
  // The preview may be up to 120 s from the host clock either way, so 121 is refused on both
  // sides. The next test sends exactly 120 and passes.
  struct Case {
    std::string form, msg;
  } refused[] = {
      {sync_form() + fmt::format("&preview_at={}", kNow - 121), "校時預覽已過期；請重新預覽，未傳送卡機命令"},
      {sync_form() + fmt::format("&preview_at={}", kNow + 121), "校時預覽已過期；請重新預覽，未傳送卡機命令"},
      {sync_form() + "&preview_at=soon", "校時預覽時間格式無效；未傳送卡機命令"},
      {"device=127.0.0.4:1@9", "指定卡機不在目前設定內，未傳送"},
  };
  for (const auto& c : refused) {
    json r = post("/api/clock/sync", c.form);
    EXPECT_EQ(r.value("ok", true), false) << c.form;
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.form;
  }
  // A host clock that fell back to 2001 never reaches the controller.
  fake_.set_unix_ms(978307200000);  // 2001-01-01 00:00:00 UTC
  // Without a preview time that check can't be what refuses; the year does.
  EXPECT_EQ(post("/api/clock/sync", sync_form()).value("msg", ""),
            "未校時：主機系統時間異常（年份早於 2026），已鎖定禁止對卡機寫入校時");
  // Covers every refusal above: no frame at all, not even a read of the clock.
  EXPECT_TRUE(ctrl_.received().empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='clock_sync'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM device_clock"), "0");
}

TEST_F(ClockRoutes, ManualSyncWritesOnceAndReportsTheReadBack) {
  ctrl_.set_clock({26, 12, 31, 23, 0, 0, 5});
  json done = post("/api/clock/sync", sync_form() + fmt::format("&preview_at={}", kNow - 120));
  EXPECT_EQ(done.value("ok", false), true) << done.dump();
  EXPECT_EQ(done.value("msg", ""), "校時為 2027-01-01 08:00:00（原為 2026-12-31 23:00:00）：已讀回核對相符");
  // The simulated clock runs on in real time from the written second.
  EXPECT_EQ(one("SELECT drift BETWEEN 0 AND 1 FROM device_clock WHERE device_key='" + key_ + "'"), "1");
  const auto commands = ctrl_.received_commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), 0x23), 1);

  // A controller that reads 6 s ahead after the write: a mismatch, recorded, not rewritten.
  sim::Faults skew;
  skew.clock_write_skew = 6;
  ctrl_.set_faults(skew);
  // Empties the log so that the second count starts from zero.
  ctrl_.clear_log();
  json off = post("/api/clock/sync", sync_form());
  EXPECT_EQ(off.value("ok", true), false);
  const std::string msg = off.value("msg", "");
  // The last digit of the old time is left open, because the simulated clock has kept running
  // since the first write.
  EXPECT_TRUE(msg.starts_with("校時為 2027-01-01 08:00:00（原為 2027-01-01 08:00:0")) << msg;
  EXPECT_TRUE(msg.ends_with("）：讀回與寫入不符；未自動重寫")) << msg;
  EXPECT_EQ(one("SELECT group_concat(outcome,'|') FROM auth_audit WHERE action='clock_sync' AND target='" + key_ + "'"),
            "已讀回核對相符|讀回與寫入不符；未自動重寫");
  // The 6 s of skew plus up to one second that passes before the read back.
  EXPECT_EQ(one("SELECT drift BETWEEN 6 AND 7 FROM device_clock WHERE device_key='" + key_ + "'"), "1");
  const auto again = ctrl_.received_commands();
  // Still one: the mismatch is reported without a second write.
  EXPECT_EQ(std::count(again.begin(), again.end(), 0x23), 1);
}

}  // namespace
}  // namespace veko::web
