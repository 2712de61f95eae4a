// The controller registry routes through the real local router on a loopback
// listener, with controllers simulated on 127.0.0.x.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/sha256.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/http/background.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko::web {
namespace {

using nlohmann::json;
using test::RawResponse;

// The variable stays set for the lifetime of one object. Both users create it before the server
// and, since members and locals are destroyed in reverse order, drop it after the server. The
// destructor removes the variable; it does not bring back an earlier value.
struct LoopbackDevices {
  LoopbackDevices() { ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1); }
  ~LoopbackDevices() { ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES"); }
};

// Keeps the name=value part and drops the cookie attributes: "sid=abc; Path=/" gives "sid=abc".
// Without a semicolon find returns npos and substr keeps the whole text.
std::string cookie_pair(const RawResponse& r) {
  std::string v = r.header("Set-Cookie");
  return v.substr(0, v.find(';'));
}

// An administrator signed in on a listener at `port`.
class Admin {
 public:
  // The order matters: setup goes out with neither cookie nor token, its answer gives the cookie,
  // and the second call, sent with that cookie, gives the CSRF token. The checks are EXPECT
  // because a fatal ASSERT cannot return from a constructor.
  explicit Admin(std::uint16_t port) : port_(port) {
    RawResponse r = send("POST", "/api/auth/setup",
                         R"({"purpose":"standalone","terms":"2026-11-13","username":"boss",)"
                         R"("password":"first admin pass","email":""})");
    EXPECT_EQ(r.status, "200 OK") << r.body;
    cookie_ = cookie_pair(r);
    RawResponse me = send("GET", "/api/auth/me");
    csrf_ = json::parse(me.body).value("csrf", "");
    EXPECT_FALSE(csrf_.empty()) << me.body;
  }
  // Cookie and token lines are added only once they are known, which lets the constructor use this
  // method for its own first calls. Each header piece ends in CRLF because the pieces are joined
  // into one raw block.
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::string extra = fmt::format("Origin: http://127.0.0.1:{}\r\n", port_);
    if (!cookie_.empty()) extra += "Cookie: " + cookie_ + "\r\n";
    if (!csrf_.empty()) extra += "X-CSRF-Token: " + csrf_ + "\r\n";
    if (method == "POST") extra += "Content-Type: application/x-www-form-urlencoded\r\n";
    return test::exchange(port_, test::simple_request(method, target, port_, extra, body));
  }
  // Refusals are expected with status 200 as well, so callers tell them apart by ok and msg. The
  // parse does not throw: an unreadable body gives a discarded value, and a later value() call on
  // it throws because it is not an object.
  json post(std::string_view path, std::string_view form) {
    RawResponse r = send("POST", path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

 private:
  std::uint16_t port_;
  std::string cookie_, csrf_;
};

std::string host_of(const sim::ControllerSim& s) {
  return s.address().substr(0, s.address().find(':'));
}
std::string port_of(const sim::ControllerSim& s) {
  return s.address().substr(s.address().find(':') + 1);
}

// Member order is construction order: the flag and the fake clock come before the server, and the
// server before the administrator, who needs its port. Both simulators are station 1 and differ in
// their address, so a test moves a controller by saving the other simulator's form with the old
// key as original.
class DeviceRegistry : public ::testing::Test {
 protected:
  LoopbackDevices loopback_;
  test::FakeClock fake_;
  ScopedClock scoped_{fake_};
  test::TestServer server_;
  Admin admin_{server_.port()};
  sim::ControllerSim e2_{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim e3_{sim::Series::E, 1, "127.0.0.3"};

  void SetUp() override {
    ASSERT_TRUE(e2_.start());
    ASSERT_TRUE(e3_.start());
  }
  // Opens a new connection at each call, apart from the server's own, so a check sees only what
  // the routes have committed.
  db::Connection db() { return db::open_database(server_.database_path()).value(); }
  std::string one(const std::string& sql) {
    auto c = db();
    return c.query_value<std::string>(sql).value_or("<none>");
  }
  // The extra text is glued on right after model=E, so it must start with "&" to become a field of
  // its own. The name goes in as it is, without percent encoding.
  std::string form_for(const sim::ControllerSim& s, const std::string& name,
                       const std::string& extra = "") {
    return fmt::format("host={}&port={}&node=1&name={}&model=E{}", host_of(s), port_of(s), name,
                       extra);
  }
  // Returns the key the route answered, or an empty text when the save failed; the test goes on in
  // both cases.
  std::string add(const sim::ControllerSim& s, const std::string& name) {
    json r = admin_.post("/api/device/save", form_for(s, name));
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return r.value("key", "");
  }
  // The ASSERT leaves only this helper. A test that calls it runs on after a failed script, though
  // it is marked as failed.
  void exec(const std::string& sql) {
    auto c = db();
    auto r = c.exec_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(DeviceRegistry, SaveRefusalsAnswerTheirTexts) {
  const std::string key = add(e2_, "大門");
  // The key is address, "@" and station number, so one host and port can carry several stations.
  EXPECT_EQ(key, e2_.address() + "@1");
  const std::string h2 = host_of(e2_), p2 = port_of(e2_);
  // Apart from the first and the fourth, the forms differ from an acceptable one in one thing.
  // Stations 0 and 255 get the text that mentions the broadcast station, while 256 and "x" get the
  // shorter range text, so the two checks must stay apart.
  struct Case {
    std::string form, msg;
  } cases[] = {
      {fmt::format("host={}&port={}&node=1&name=again&model=E", h2, p2),
       "相同連線位置與站號已存在"},
      {"transport=serial&com=COM3&host=127.0.0.2&port=1621&node=1&name=x&model=E",
       "此平台只支援網路連線（USB 卡機只支援 Windows 主機）"},
      {"transport=udp&host=127.0.0.2&port=1621&node=1&name=x&model=E", "請選擇有效的卡機連線方式"},
      {"host=door-1&port=1621&node=1&name=x&model=E", "請填寫有效 IPv4 或 IPv6 位址"},
      {"host=224.0.0.1&port=1621&node=1&name=x&model=E", ""},  // the address policy's own text
      {"host=127.0.0.9&port=0&node=1&name=x&model=E", "連接埠須為 1~65535"},
      {"host=127.0.0.9&port=1621&node=0&name=x&model=E", "站號須為 1~254，不使用廣播站號"},
      {"host=127.0.0.9&port=1621&node=255&name=x&model=E", "站號須為 1~254，不使用廣播站號"},
      {"host=127.0.0.9&port=1621&node=256&name=x&model=E", "站號須為 1~254"},
      {"host=127.0.0.9&port=1621&node=x&name=x&model=E", "站號須為 1~254"},
      {"host=127.0.0.9&port=1621&node=1&branch=-3&name=x&model=E", "分店無效"},
      {"host=127.0.0.9&port=1621&node=1&branch=4&name=x&model=E",
       "找不到這家分店，請重新整理後再選"},
      {"host=127.0.0.9&port=1621&node=1&name=%20&model=E", "設備名稱必填，最多 60 字"},
      {"host=127.0.0.9&port=1621&node=1&name=x&model=Z", "請選擇卡機型號"},
      {"host=127.0.0.9&port=1621&node=1&name=x&model=E&area=" + std::string(61, 'a'),
       "區域名稱最多 60 字"},
      {"host=127.0.0.9&port=1621&node=1&name=x&model=E&door_name=" + std::string(61, 'd'),
       "門名最多 60 字"},
      {"host=127.0.0.9&port=1621&node=1&name=x&model=E&direction=up", "方向只能是單機、進或出"},
      {"original=127.0.0.8:1621@1&host=127.0.0.9&port=1621&node=1&name=x&model=E",
       "原設備已不存在，請重新載入"},
  };
  for (const auto& c : cases) {
    json r = admin_.post("/api/device/save", c.form);
    // The default is the opposite of the expected value, so an answer without ok fails here
    // instead of passing as a refusal.
    EXPECT_EQ(r.value("ok", true), false) << c.form;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.value("msg", ""), c.msg) << c.form;
    }
  }
  // With one row group_concat gives that row's key alone; a second stored controller would add a
  // comma and another key.
  EXPECT_EQ(one("SELECT group_concat(device_key) FROM configured_devices"), key)
      << "nothing else was stored";
  // Only the accepted save at the top leaves an audit row; the refused ones leave none under this
  // action.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='device_save'"), "1");
}

TEST_F(DeviceRegistry, AddressTextOfTheKey) {
  struct Case {
    std::string form, key;
  } cases[] = {
      {"host=%20127.0.0.9%20&port=1621&node=7&branch=0&name=a&model=E", "127.0.0.9:1621@7"},
      {"host=127.0.0.9&port=1621&node=8&branch=&name=b&model=E", "127.0.0.9:1621@8"},
      {"transport=tcp&host=::1&port=1621&node=9&name=c&model=E", "[::1]:1621@9"},
  };
  for (const auto& c : cases) {
    // The test starts no simulator at these addresses, so a save must not depend on the controller
    // answering.
    json r = admin_.post("/api/device/save", c.form);
    EXPECT_EQ(r.value("key", ""), c.key) << c.form << " " << r.dump();
  }
}

TEST_F(DeviceRegistry, ListShowsRetiredRowsAndNoPowerSaverOnE) {
  // Saved without an area, which puts it ahead of the second controller in area B when the list is
  // read below.
  const std::string a = add(e2_, "乙門");
  json h = admin_.post("/api/device/save",
                       fmt::format("host={}&port={}&node=1&name=甲門&model=H&power_saver=1&area=B",
                                   host_of(e3_), port_of(e3_)));
  ASSERT_EQ(h.value("ok", false), true) << h.dump();
  // On a json that is not const, operator[] yields null for a missing key too, so this holds
  // whether warn is null or left out.
  EXPECT_EQ(h["warn"], nullptr);
  // Saving under its own key is an edit, not a duplicate, because original names the same
  // controller. The E form asks for the power saver and is still accepted; the stored value is
  // checked to be 0 further down.
  json e =
      admin_.post("/api/device/save", form_for(e2_, "乙門", "&original=" + a + "&power_saver=1"));
  ASSERT_EQ(e.value("ok", false), true) << e.dump();
  ASSERT_EQ(admin_.post("/api/device/retire", "action=retire&key=" + a).value("ok", false), true);
  RawResponse list = admin_.send("GET", "/api/devices");
  json body = json::parse(list.body);
  ASSERT_EQ(body["devices"].size(), 2u) << list.body;
  EXPECT_EQ(body["serial_supported"], false);
  // Ordered by area first: '' before 'B'.
  EXPECT_EQ(body["devices"][0]["key"], a);
  // retired_at doubles as the state: a time text for a retired controller, null for one in use.
  // Retired rows stay in the list so that they can be restored or deleted.
  EXPECT_TRUE(body["devices"][0]["retired_at"].is_string());
  EXPECT_EQ(body["devices"][0]["power_saver"], false);
  EXPECT_EQ(body["devices"][1]["retired_at"], nullptr);
  EXPECT_EQ(body["devices"][1]["power_saver"], true);
  EXPECT_EQ(body["devices"][1]["model"], "H");
  EXPECT_EQ(one("SELECT power_saver FROM configured_devices WHERE model='E'"), "0");
  // Both sides are parsed first, so the order of fields and the spacing do not matter.
  EXPECT_EQ(json::parse(admin_.send("GET", "/api/devices/serial-ports").body),
            json::parse(R"({"ok":true,"ports":[]})"));
  // Only success is ruled out; which refusal status the router picks is left open.
  EXPECT_EQ(admin_.send("PUT", "/api/devices").status.substr(0, 3) == "200", false)
      << "PUT is not this group's";
}

TEST_F(DeviceRegistry, AMoveCarriesGroupMasksAndOpenRemovals) {
  const std::string old_key = add(e2_, "側門");
  // Each row has its own fate in the move: the group membership must follow with its door bits,
  // the open removal must follow, the verified one must stay on the old key, the clock row must go
  // and the active session must be closed.
  exec(fmt::format(
      "INSERT INTO roveva_groups(id,name) VALUES(50,'夜班');"
      "INSERT INTO roveva_group_devices(group_id,device_key,door_bits) VALUES(50,'{0}',3);"
      "INSERT INTO pending_clear(person_id,user_no,device_key,state) "
      "VALUES(1,9,'{0}','pending'),(2,8,'{0}','verified');"
      "INSERT INTO device_clock(device_key,drift) VALUES('{0}',4);"
      "INSERT INTO queue_sessions(device,epoch,state) VALUES('{0}','E-1','active');",
      old_key));
  // Open work on the old key refuses a move.
  exec(
      fmt::format("INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state,kind) "
                  "VALUES(1,0,'{}','','queued','clock')",
                  old_key));
  // Saving the second simulator's address with the old key as original is what makes this a move
  // rather than a new controller.
  json refused = admin_.post("/api/device/save", form_for(e3_, "側門", "&original=" + old_key));
  EXPECT_EQ(refused.value("msg", ""),
            "此卡機有未完成的套用工作；請先在「同步卡機」完成或取消，再修改連線或型號");
  // A same-key save changes only the name, even with open work.
  json renamed = admin_.post("/api/device/save", form_for(e2_, "側門2", "&original=" + old_key));
  EXPECT_EQ(renamed.value("ok", false), true) << renamed.dump();
  // Once the item is verified it no longer counts as open work, so the same request goes through
  // next.
  exec("UPDATE apply_items SET state='verified'");

  json moved = admin_.post("/api/device/save", form_for(e3_, "側門", "&original=" + old_key));
  ASSERT_EQ(moved.value("ok", false), true) << moved.dump();
  const std::string new_key = moved.value("key", "");
  EXPECT_EQ(new_key, e3_.address() + "@1");
  EXPECT_EQ(one("SELECT device_key||':'||door_bits FROM roveva_group_devices"), new_key + ":3");
  // The inner query puts the rows in person order, so the expected text is fixed: person 1's open
  // removal under the new key, then person 2's finished one under the old key.
  EXPECT_EQ(one("SELECT group_concat(device_key||':'||state, ' ') FROM (SELECT * FROM "
                "pending_clear ORDER BY person_id)"),
            new_key + ":pending " + old_key + ":verified");
  EXPECT_EQ(one("SELECT COUNT(*) FROM device_clock"), "0");
  EXPECT_EQ(one("SELECT state FROM queue_sessions"), "closed");

  // A move onto another controller's address and station.
  add(e2_, "新門");
  // The move freed the first address and the new controller has just taken it. Because original is
  // given, the answer is the text for a move onto a used address, not the duplicate text of a
  // plain save.
  json clash = admin_.post("/api/device/save", form_for(e2_, "側門", "&original=" + new_key));
  EXPECT_EQ(clash.value("msg", ""), "新連線位置與站號已有其他設備使用，請先核對設備清單");
}

TEST_F(DeviceRegistry, SeriesChangeIsHeldByOpenWorkExceptTheModelMismatchHold) {
  const std::string key = add(e2_, "後門");
  // A model mismatch hold is cured by correcting the model, so this one reason must not block the
  // change that resolves it.
  exec(fmt::format("INSERT INTO queue_holds(device,reason) VALUES('{}','model_mismatch_e')", key));
  std::string to_h = form_for(e2_, "後門", "&original=" + key);
  // form_for writes model=E in every form; the 7 is the length of that text.
  to_h.replace(to_h.find("model=E"), 7, "model=H");
  json done = admin_.post("/api/device/save", to_h);
  EXPECT_EQ(done.value("ok", false), true) << done.dump();
  EXPECT_EQ(one("SELECT model FROM configured_devices"), "H");
  // The second hold has another reason and does block. Address and station are unchanged in the
  // next form, so it is the change from H back to E alone that is refused.
  exec(fmt::format("INSERT INTO queue_holds(device,reason) VALUES('{}','receipt_not_verified')",
                   key));
  json held = admin_.post("/api/device/save", form_for(e2_, "後門", "&original=" + key));
  EXPECT_EQ(held.value("msg", ""),
            "此卡機的事件收取已暫停或結果不明；請先在總覽待辦處理，再修改連線或型號");
  EXPECT_EQ(one("SELECT model FROM configured_devices"), "H");
}

TEST_F(DeviceRegistry, RetireAndRestoreKeepOpenRemovalsForTheNextSync) {
  const std::string key = add(e2_, "倉庫");
  exec(
      fmt::format("INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(1,9,'{}')", key));
  json retired = admin_.post("/api/device/retire", "action=retire&key=" + key);
  EXPECT_EQ(retired.value("msg", ""), "設備已停用：停止輪詢，保留設定與歷史；卡機記憶體未清除");
  // Retiring again is answered without an error text but, as the audit check at the end shows,
  // writes no second row.
  EXPECT_EQ(admin_.post("/api/device/retire", "action=retire&key=" + key).value("msg", ""),
            "設備已停用");
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_clear WHERE state='pending'"), "1");
  json restored = admin_.post("/api/device/retire", "action=restore&key=" + key);
  EXPECT_EQ(restored.value("msg", ""), "設備已重新啟用：恢復唯讀輪詢，原有系統設定仍保留");
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_clear WHERE state='pending'"), "1");
  EXPECT_EQ(admin_.post("/api/device/retire", "action=restore&key=" + key).value("msg", ""),
            "設備不存在或未停用");
  // Sets up directly a retired controller whose model is not confirmed. Restoring must then be
  // refused, since polling would start with an unproven series.
  exec(
      fmt::format("UPDATE configured_devices SET retired_at=datetime('now'),model_confirmed=0 "
                  "WHERE device_key='{}'",
                  key));
  EXPECT_EQ(admin_.post("/api/device/retire", "action=restore&key=" + key).value("msg", ""),
            "這台卡機的型號（E 或 H）還沒確認，不能啟用：請先唯讀偵測型號，讀不到再手選");
  EXPECT_EQ(admin_.post("/api/device/retire", "action=retire&key=nobody@1").value("msg", ""),
            "設備不存在，請重新載入");
  EXPECT_EQ(admin_.post("/api/device/retire", "action=pause&key=" + key).value("msg", ""),
            "未知的操作");
  // Three rows for the whole test: the repeated retire and all refused requests leave no trace,
  // and the order by id gives the order of events.
  EXPECT_EQ(one("SELECT group_concat(action) FROM (SELECT action FROM auth_audit WHERE action LIKE "
                "'device_%' ORDER BY id)"),
            "device_save,device_retire,device_restore");
}

TEST_F(DeviceRegistry, DeleteTakesAVerifiedRestorePointFirst) {
  const std::string key = add(e2_, "舊門");
  exec(
      fmt::format("INSERT INTO roveva_groups(id,name) VALUES(51,'g');"
                  "INSERT INTO roveva_group_devices(group_id,device_key) VALUES(51,'{0}');"
                  "INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(1,9,'{0}');"
                  "INSERT INTO roveva_events(event_time,node,source_device,func_code,event_name) "
                  "VALUES('2026-12-20 08:00:00',1,'{0}',11,'允許｜刷卡');",
                  key));
  // The controller is still in use, so the delete is refused, yet the restore point has been made
  // by then and its number n is part of the answer.
  json active = admin_.post("/api/device/delete", "key=" + key);
  auto c = db();
  const std::int64_t n =
      c.query_value<std::int64_t>("SELECT MAX(id) FROM migration_backups").value();
  EXPECT_EQ(active.value("msg", ""),
            fmt::format("設備未刪除（已建立安全還原點編號 {}）：請先停用設備，再確認刪除", n));
  const std::string path =
      c.query_value<std::string>("SELECT path FROM migration_backups WHERE id=?1", n).value();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others, as the copy holds the whole database.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A leftover write-ahead log would mean that the restore point is not complete in its one file.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  // The digest is taken from the file on disk, so the stored hash and size are proven against what
  // a restore would read.
  auto digest = sha256_file(path).value();
  EXPECT_EQ(
      c.query_value<std::string>("SELECT sha256 FROM migration_backups WHERE id=?1", n).value(),
      digest.hex);
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT size_bytes FROM migration_backups WHERE id=?1", n)
                .value(),
            static_cast<std::int64_t>(digest.bytes));
  EXPECT_EQ(
      c.query_value<std::string>("SELECT kind||'|'||label FROM migration_backups WHERE id=?1", n)
          .value(),
      "restore_guard|刪除設備前安全還原點");

  // An empty key is refused before a restore point is made: the next delete gets n + 1, not n + 2.
  EXPECT_EQ(admin_.post("/api/device/delete", "key=").value("msg", ""), "請先選擇要刪除的設備");
  ASSERT_EQ(admin_.post("/api/device/retire", "action=retire&key=" + key).value("ok", false), true);
  // A scan still reading counts as unfinished work and blocks the delete even though the
  // controller is now retired.
  exec(fmt::format(
      "INSERT INTO device_scans(device_key,capacity,state) VALUES('{}',1024,'reading')", key));
  json busy = admin_.post("/api/device/delete", "key=" + key);
  EXPECT_EQ(busy.value("msg", ""),
            fmt::format("設備未刪除（已建立安全還原點編號 "
                        "{}）：設備仍有未完成或結果不明的工作；先完成核對後再刪除",
                        n + 1));
  exec("UPDATE device_scans SET state='complete'");
  // Its unproven removal no longer blocks: the controller goes, and the removal with it.
  json deleted = admin_.post("/api/device/delete", "key=" + key);
  EXPECT_EQ(deleted.value("msg", ""),
            fmt::format("設備設定已移除，刪除前安全還原點編號 "
                        "{}。歷史通行與開門紀錄保留；控制器內的人員資料未清除，"
                        "重新使用前請另行核對。",
                        n + 2));
  EXPECT_EQ(one("SELECT COUNT(*) FROM configured_devices"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM roveva_group_devices"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_clear"), "0");
  // The passage record names the deleted controller as its source and must outlive it, unlike the
  // group and removal rows.
  EXPECT_EQ(one("SELECT COUNT(*) FROM roveva_events"), "1");
  EXPECT_EQ(one("SELECT outcome FROM auth_audit WHERE action='device_delete'"),
            "host_configuration_removed;controller_memory_unchanged;history_preserved");
}

// The devices screen sends nothing unless it can read this answer.
TEST_F(DeviceRegistry, SwitchoverStatusSays701SaveloIsNotRunningHere) {
  RawResponse r = admin_.send("GET", "/api/switchover/status");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  json j = json::parse(r.body, nullptr, false);
  EXPECT_EQ(j.value("ok", false), true) << r.body;
  // The default is true, so a missing field fails the check instead of reading as not running.
  EXPECT_EQ(j.value("mcu_running", true), false) << r.body;
}

TEST_F(DeviceRegistry, DoorNameAndDirection) {
  const std::string key = add(e2_, "門");
  // The encoded blanks around the door name are trimmed before storing, and the audit row carries
  // the trimmed name too.
  EXPECT_EQ(admin_.post("/api/device/door", "key=" + key + "&door_name=%20東側%20&direction=in")
                .value("msg", ""),
            "已儲存門名與方向；未寫入卡機");
  EXPECT_EQ(one("SELECT door_name||'|'||direction FROM configured_devices"), "東側|in");
  EXPECT_EQ(one("SELECT outcome FROM auth_audit WHERE action='device_door_save'"), "東側 in");
  EXPECT_EQ(
      admin_.post("/api/device/door", "key=nobody@1&door_name=x&direction=in").value("msg", ""),
      "找不到這台卡機");
}

// `serve` starts collection for a controller saved through the routes, never for a
// retired one.
TEST(ServeRegistry, PollsANewControllerNotARetiredOne) {
  // Must come before the server process is started, so that the flag is already set at that
  // moment.
  LoopbackDevices loopback;
  test::TempDir dir;
  const std::string db_path = dir.file("veko.sqlite");
  sim::ControllerSim fresh(sim::Series::E, 1, "127.0.0.4");
  sim::ControllerSim retired(sim::Series::E, 1, "127.0.0.5");
  ASSERT_TRUE(fresh.start());
  ASSERT_TRUE(retired.start());
  {
    // The inner block closes this connection before the server opens the same file. The row is
    // written directly because it has to be retired already when the server starts.
    auto c = db::open_database(db_path).value();
    ASSERT_TRUE(
        c.execute("INSERT INTO configured_devices(device_key,address,node,name,retired_at) "
                  "VALUES(?1,?2,1,'停用門',datetime('now'))",
                  retired.address() + "@1", retired.address()));
  }
  const auto port = test::free_loopback_port();
  test::BackgroundProcess server(
      {VEKO_BINARY, "serve", db_path, fmt::format("127.0.0.1:{}", port)});
  // Reading the start line first keeps the administrator from connecting before the server has
  // announced its address.
  ASSERT_EQ(server.read_line(), fmt::format("Web 介面啟動: http://127.0.0.1:{}\n", port));
  Admin admin(port);
  json saved = admin.post(
      "/api/device/save",
      fmt::format("host={}&port={}&node=1&name=新門&model=E", host_of(fresh), port_of(fresh)));
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
  // This test installs no fake clock: the server runs as its own process, so the wait is in real
  // time, at most 20 seconds, and ends with the first bytes received.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fresh.received().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_FALSE(fresh.received().empty()) << "the new controller was never polled";
  // Checked only after the new controller was polled, so the silence of the retired one is not
  // just a collector that has not started.
  EXPECT_TRUE(retired.received().empty()) << "the retired controller was polled";
}

}  // namespace
}  // namespace veko::web
