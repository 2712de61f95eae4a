// The parameter page routes through the real local router on a loopback listener,
// with E and H controllers simulated on 127.0.0.x.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "db/open.h"
#include "web/routes/ledger.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/simulator/controller_sim.h"

namespace veko::web {
namespace {

using nlohmann::json;
using test::RawResponse;

// Exercises the parameter, ledger and job routes over HTTP against three simulated controllers on
// loopback addresses. Each test posts a form through the logged-in client, then compares the
// returned message with what the simulator stored, how many write frames it received and what the
// database holds. Simulator state, faults and frame logs persist within a test, so logs are
// cleared just before the step being counted. The environment variable set here must be in place
// before the server and controllers are used, and is removed only after they are gone.
struct LoopbackDevices {
  LoopbackDevices() { ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1); }
  ~LoopbackDevices() { ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES"); }
};

// A logged-in browser session in small: it creates the first account, then repeats the session
// cookie and CSRF token on later requests.
class Admin {
 public:
  // The order matters: setup is sent with neither cookie nor token, its answer supplies the
  // cookie, and only with that cookie can /api/auth/me return the token. Cutting at the first
  // semicolon keeps the name=value pair and drops the cookie attributes.
  explicit Admin(std::uint16_t port) : port_(port) {
    RawResponse r = send("POST", "/api/auth/setup",
                         R"({"purpose":"standalone","terms":"2026-11-13","username":"boss",)"
                         R"("password":"first admin pass","email":""})");
    EXPECT_EQ(r.status, "200 OK") << r.body;
    std::string v = r.header("Set-Cookie");
    cookie_ = v.substr(0, v.find(';'));
    csrf_ = json::parse(send("GET", "/api/auth/me").body).value("csrf", "");
  }
  // The Origin names the server's own port, so requests look like those of its own page. Cookie
  // and token are added only once known, which lets the constructor use this method before login
  // is finished.
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::string extra = fmt::format("Origin: http://127.0.0.1:{}\r\n", port_);
    if (!cookie_.empty()) extra += "Cookie: " + cookie_ + "\r\n";
    if (!csrf_.empty()) extra += "X-CSRF-Token: " + csrf_ + "\r\n";
    if (method == "POST") extra += "Content-Type: application/x-www-form-urlencoded\r\n";
    return test::exchange(port_, test::simple_request(method, target, port_, extra, body));
  }
  RawResponse get_raw(std::string_view target) { return send("GET", target); }
  // Refusals on these routes also arrive with status 200 and are told apart by ok and msg in the
  // body, so this check holds for them too. A body that is not JSON gives a discarded value, not
  // an exception.
  json get(std::string_view target) {
    RawResponse r = send("GET", target);
    EXPECT_EQ(r.status, "200 OK") << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json post(std::string_view path, std::string_view form) {
    RawResponse r = send("POST", path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

 private:
  std::uint16_t port_;
  std::string cookie_, csrf_;
};

// Members are built in the order declared, and that order is needed: the loopback permission
// first, then the clock, then the server, then the client that logs in through the server's port.
// Destruction runs the other way, so the permission is withdrawn last.
class DeviceParams : public ::testing::Test {
 protected:
  LoopbackDevices loopback_;
  test::FakeClock fake_;
  // Takes fake_ by name, so it must stay declared after it, and before the server so that the
  // server starts under the fake clock.
  ScopedClock scoped_{fake_};
  test::TestServer server_;
  Admin admin_{server_.port()};
  sim::ControllerSim e2_{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim h3_{sim::Series::H, 1, "127.0.0.3"};
  sim::ControllerSim e4_{sim::Series::E, 1, "127.0.0.4"};

  // The simulators start before they are registered. The order of the add calls fixes their places
  // in the list read back: controllers[0] is e2_, [1] is h3_ and [2] is e4_. An ASSERT failing
  // inside add leaves only add, not this method.
  void SetUp() override {
    for (auto* s : {&e2_, &h3_, &e4_}) ASSERT_TRUE(s->start());
    add(e2_, "大門", "E");
    add(h3_, "後門", "H");
    add(e4_, "倉庫", "E");
    // Passwords the page must never show: E Edit 0x01020304, general 0x0506; H master 0x0A0B0C0D.
    e2_.with_state([](sim::SimState& s) {
      // High byte first: 01 02 03 04 is 16909060 and 05 06 is 1286, the decimal strings
      // expect_no_secret looks for.
      s.options[3] = 1, s.options[4] = 2, s.options[5] = 3, s.options[6] = 4;
      s.options[15] = 5, s.options[16] = 6;
      // Times are in hundredths of a second, high byte first: 0x01F4 is 500, or 5.0 s. These
      // differ on purpose from the relay block below, so a test can tell which block an answer
      // came from.
      s.options[25] = 0x01, s.options[26] = 0xF4;  // main 5.0 s in the options block
      s.options[27] = 0x00, s.options[28] = 0x96;  // WG 1.5 s
      s.options[42] = 3;                            // UART2 mode 1: a fingerprint reader
      // Main 100, WG 200, alarm 300 and lift 5 hundredths, two bytes each.
      s.relay = {0x00, 0x64, 0x00, 0xC8, 0x01, 0x2C, 0x00, 0x05};
      // In order: free_main, free_wg, black_uid, capacity mode and PIN mode.
      s.mode_flags = {0, 1, 1, 2, 8};
      // Three master cards of eight bytes each. All 0xFF means an empty slot, so only the middle
      // one is filled: its last four bytes 00 07 00 2A read as 7:00042.
      s.master.fill(0xFF);
      s.master[8] = s.master[9] = s.master[10] = s.master[11] = 0;
      s.master[12] = 0x00, s.master[13] = 0x07, s.master[14] = 0x00, s.master[15] = 0x2A;
    });
    h3_.with_state([](sim::SimState& s) {
      // The password 0x0A0B0C0D is 168496141 in decimal, the third string expect_no_secret looks
      // for.
      s.memory[14] = 0x0A, s.memory[15] = 0x0B, s.memory[16] = 0x0C, s.memory[17] = 0x0D;
      s.memory[18] = 0x00, s.memory[19] = 0xFA;  // main relay 2.5 s
    });
  }
  // Splits "host:port" at the colon and registers the controller as node 1, which is why device
  // keys in the tests are the address followed by "@1".
  void add(const sim::ControllerSim& s, const std::string& name, const std::string& model) {
    const std::string addr = s.address();
    json r = admin_.post("/api/device/save",
                         fmt::format("host={}&port={}&node=1&name={}&model={}",
                                     addr.substr(0, addr.find(':')), addr.substr(addr.find(':') + 1),
                                     name, model));
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
  }
  // Opens a new connection to the server's database file on each call, separate from the one the
  // server uses.
  db::Connection db() { return db::open_database(server_.database_path()).value(); }
  // Looks for the passwords as decimal text. The closing quote in the key searches matters:
  // without it the permitted edit_password_set and general_password_set would match as well.
  static void expect_no_secret(const std::string& body) {
    for (std::string_view secret : {"16909060", "1286", "168496141"})
      EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
    EXPECT_EQ(body.find("\"edit_password\""), std::string::npos) << body;
    EXPECT_EQ(body.find("\"general_password\""), std::string::npos) << body;
  }
};

TEST_F(DeviceParams, OfflineControllerIsNotContactedAndOthersAreRead) {
  {
    auto c = db();
    // The simulator for e4_ keeps running. Only this row marks it as offline, so the message and
    // the empty log below prove that the route decided from the table and did not try to connect.
    ASSERT_TRUE(c.execute("INSERT INTO event_transport_health(source_device,state) VALUES(?1,"
                          "'transport_error')",
                          e4_.address() + "@1"));
  }
  // The check for an empty log covers every frame, so anything logged before this point has to go.
  e4_.clear_log();
  RawResponse raw = admin_.get_raw("/api/params");
  ASSERT_EQ(raw.status, "200 OK");
  expect_no_secret(raw.body);
  json r = json::parse(raw.body);
  ASSERT_EQ(r["ok"], true) << raw.body;
  ASSERT_EQ(r["controllers"].size(), 3u);
  const json& e = r["controllers"][0];
  EXPECT_EQ(e["ok"], true) << e.dump();
  // 1.0 and 2.0 come from the relay block; the options block would have given 5.0 and 1.5.
  EXPECT_EQ(e["relay_main"], 1.0);
  EXPECT_EQ(e["relay_wg"], 2.0);
  EXPECT_EQ(e["relay_alarm"], 3.0);
  EXPECT_EQ(e["relay_lift"], 0.1);  // 5 units: 0.05 s shows as 0.1
  EXPECT_EQ(e["edit_password_set"], true);
  EXPECT_EQ(e["general_password_set"], true);
  EXPECT_EQ(e["biometric_mode"], "Fingerprint 9000");
  EXPECT_EQ(e["free_main"], false);
  EXPECT_EQ(e["free_wg"], true);
  EXPECT_EQ(e["black_uid"], true);
  // Empty slots become null and keep their place, so the card stays in the second position.
  EXPECT_EQ(e["masters"], json::parse(R"([null,"7:00042",null])"));
  EXPECT_TRUE(e["clock"].is_string());
  EXPECT_TRUE(e["options"].is_object());
  const json& h = r["controllers"][1];
  EXPECT_EQ(h["family"], "H") << h.dump();
  EXPECT_EQ(h["relay_main"], 2.5);
  EXPECT_EQ(h["edit_password_set"], true);
  EXPECT_EQ(r["controllers"][2]["msg"], "卡機離線，未讀取參數");
  EXPECT_EQ(r["controllers"][2]["ok"], false);
  EXPECT_TRUE(e4_.received().empty());
  auto c = db();
  // Reading has a side effect: the reader type found in the options is saved on the configured
  // device.
  EXPECT_EQ(c.query_value<std::string>("SELECT biometric FROM configured_devices WHERE device_key=?1",
                                       e2_.address() + "@1")
                .value(),
            "fp");
}

// When these two blocks are refused, the read still succeeds. Main and WG times fall back to the
// options block, 500 and 150 hundredths, while alarm and lift have no substitute and show 0. The
// mode flags show false although the simulator holds 1 for free_wg and black_uid.
TEST_F(DeviceParams, FailedRelayAndModeReadsFallBack) {
  sim::Faults f;
  f.refused_blocks = {0x16, 0x19};
  e2_.set_faults(f);
  json r = admin_.get(fmt::format("/api/params?device={}@1", e2_.address()));
  ASSERT_EQ(r["controllers"].size(), 1u) << r.dump();
  const json& e = r["controllers"][0];
  EXPECT_EQ(e["ok"], true) << e.dump();
  EXPECT_EQ(e["relay_main"], 5.0);
  EXPECT_EQ(e["relay_wg"], 1.5);
  EXPECT_EQ(e["relay_alarm"], 0.0);
  EXPECT_EQ(e["relay_lift"], 0.0);
  EXPECT_EQ(e["free_wg"], false);
  EXPECT_EQ(e["black_uid"], false);
}

// An unknown key refuses the whole request with one message at the top level. A registered
// controller that does not answer still gets its own entry, with ok=false and a reason.
TEST_F(DeviceParams, RefusalsOfTheRead) {
  EXPECT_EQ(admin_.get("/api/params?device=127.0.0.9:1621@1")["msg"],
            "找不到這台卡機（已停用的卡機不讀取參數）");
  h3_.stop();
  json r = admin_.get(fmt::format("/api/params?device={}@1", h3_.address()));
  EXPECT_EQ(r["controllers"][0]["ok"], false) << r.dump();
  EXPECT_FALSE(r["controllers"][0].value("msg", "").empty());
}

TEST_F(DeviceParams, SnapshotsKeepTheRecordWithoutSecrets) {
  const std::string key = e2_.address() + "@1";
  // Sixty characters is the longest name kept. At sixty-one the name is replaced by the default,
  // not cut, and a name of blanks gets the default too.
  const std::string sixty(60, 'n');
  struct Case {
    std::string sent, stored;
  } cases[] = {{sixty, sixty}, {sixty + "n", "參數快照"}, {"%20%20", "參數快照"}, {"週一", "週一"}};
  for (const auto& c : cases) {
    json r = admin_.post("/api/params/snapshot/save", fmt::format("device={}&name={}", key, c.sent));
    EXPECT_EQ(r["msg"], fmt::format("已讀回「大門」目前參數並存為快照：{}", c.stored)) << c.sent;
  }
  RawResponse raw = admin_.get_raw("/api/params/snapshots");
  expect_no_secret(raw.body);
  json list = json::parse(raw.body);
  ASSERT_EQ(list["snapshots"].size(), 4u);
  // The newest snapshot comes first, so the last name saved is at index 0. Two snapshots share the
  // default name and both are kept.
  EXPECT_EQ(list["snapshots"][0]["name"], "週一");
  EXPECT_EQ(list["snapshots"][0]["data"]["edit_password_set"], true);
  EXPECT_EQ(list["snapshots"][0]["model"], "E");
  {
    // The page could hide a password that was still stored, so the saved data is searched directly
    // as well.
    auto c = db();
    expect_no_secret(c.query_value<std::string>("SELECT group_concat(data) FROM param_snapshots").value());
  }

  // With the controller stopped there is nothing to read, and the route says that no snapshot was
  // saved.
  h3_.stop();
  EXPECT_EQ(admin_.post("/api/params/snapshot/save",
                        fmt::format("device={}@1&name=x", h3_.address()))["msg"],
            "無法讀取卡機參數，未存檔");
  EXPECT_EQ(admin_.post("/api/params/snapshot/save", "device=nope&name=x")["msg"],
            "請選擇使用中的卡機");
  const auto id = list["snapshots"][0]["id"].get<std::int64_t>();
  EXPECT_EQ(admin_.post("/api/params/snapshot/delete", fmt::format("id={}", id))["msg"], "已刪除快照");
  // Deleting the same id again finds nothing, and "1x" is refused as a whole instead of being read
  // as 1.
  EXPECT_EQ(admin_.post("/api/params/snapshot/delete", fmt::format("id={}", id))["msg"], "找不到該快照");
  EXPECT_EQ(admin_.post("/api/params/snapshot/delete", "id=1x")["msg"], "快照編號無效");
}

// Counts the frames in the log that parse and carry 0x20 as their second part; frames that do not
// parse are skipped. The log keeps growing, so clear it first to count a single request.
std::size_t writes_to(sim::ControllerSim& s) {
  std::size_t n = 0;
  for (const auto& raw : s.received())
    if (auto f = sim::wire::parse(raw); f && f->second == 0x20) ++n;
  return n;
}

// The cases share the simulators and run in order. The last one expects 3.0 s and 0.5 s as the old
// H values because the case before it wrote them. The quoted old values are those read before the
// write.
TEST_F(DeviceParams, EachKindIsWrittenOnceAndReadBack) {
  const std::string e = fmt::format("device={}@1", e2_.address());
  const std::string h = fmt::format("device={}@1", h3_.address());
  struct Case {
    sim::ControllerSim* sim;
    std::string form, msg;
    // Looks at the simulator's memory after the request, so the stored bytes are checked and not
    // only the route's own message.
    std::function<void(sim::SimState&)> check;
  } cases[] = {
      {&e2_, e + "&kind=relay&main=600&wg=0.004&alarm=%201.25%20&lift=2",
       "開門時間（原值 主1.0s/WG2.0s/警報3.0s/電梯0.1s）：已讀回核對相符",
       [](sim::SimState& s) {
         // 600 s is 60000 hundredths, 0xEA60. 0.004 s rounds to 0, " 1.25 " is trimmed and gives
         // 125, and 2 s gives 200.
         EXPECT_EQ(s.relay, (std::array<std::uint8_t, 8>{0xEA, 0x60, 0, 0, 0, 125, 0, 200}));
       }},
      {&e2_, e + "&kind=roveva&capacity=1&pin_mode=4&free_main=on&free_wg=0&black_uid=true",
       "已讀回核對相符",
       [](sim::SimState& s) { EXPECT_EQ(s.mode_flags, (std::array<std::uint8_t, 5>{1, 0, 1, 1, 4})); }},
      {&e2_, e + "&kind=editpw&pw=%2B4294967295", "已讀回核對相符",
       [](sim::SimState& s) {
         // The largest 32-bit value fills all four bytes. The plus sign is sent as %2B because a
         // bare plus in a form decodes to a blank.
         EXPECT_EQ(sim::Bytes(s.options.begin() + 3, s.options.begin() + 7),
                   (sim::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
       }},
      {&e2_, e + "&kind=master&m0=1:00002&m1=&m2=65535:65534", "已讀回核對相符",
       [](sim::SimState& s) {
         // The first card, 1:00002, becomes four zero bytes, 00 01 and 00 02. The blank second
         // field is written as eight 0xFF bytes, which clears that slot. The third ends in FF FF
         // FF FE for 65535:65534.
         std::array<std::uint8_t, 24> want{0, 0, 0, 0, 0, 1, 0, 2};
         for (std::size_t i = 8; i < 16; ++i) want[i] = 0xFF;
         want[20] = 0xFF, want[21] = 0xFF, want[22] = 0xFF, want[23] = 0xFE;
         EXPECT_EQ(s.master, want);
       }},
      {&e2_, e + "&kind=options&main_close_delay=7&wg_close_delay=0&arm_delay=3&alarm_delay=4"
                 "&duress_code=&max_error_lock=5&main_entry=1&wg_fp_only=on",
       "已讀回核對相符", [](sim::SimState& s) { EXPECT_EQ(s.options[35], 7); }},
      {&h3_, h + "&kind=relay&main=3&alarm=0.5",
       "開門／警報時間（原值 開門2.5s／警報10.0s／關門延遲1.0s）：已讀回核對相符",
       [](sim::SimState& s) {
         // H controllers use hundredths too: 3 s is 300, 0x012C, and 0.5 s is 50, 0x0032.
         EXPECT_EQ(sim::Bytes(s.memory.begin() + 0x12, s.memory.begin() + 0x16),
                   (sim::Bytes{0x01, 0x2C, 0x00, 0x32}));
       }},
      {&h3_, h + "&kind=closedelay&close_delay=1.5", "關門延遲（原值 開門3.0s／警報0.5s／關門延遲1.0s）：已讀回核對相符",
       [](sim::SimState& s) { EXPECT_EQ(s.memory[0x1D], 150); }},
  };
  for (const auto& c : cases) {
    // Clearing per case makes the count below belong to this request alone.
    c.sim->clear_log();
    json r = admin_.post("/api/params/apply", c.form);
    EXPECT_EQ(r["msg"], c.msg) << c.form;
    EXPECT_EQ(r["ok"], true) << c.form;
    // One write frame is allowed; the frames that read the value back are not counted.
    EXPECT_EQ(writes_to(*c.sim), 1u) << c.form;
    c.sim->with_state(c.check);
  }
  auto c = db();
  // Seven cases, seven audit rows: each accepted write is recorded once.
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM auth_audit WHERE action='param_write'")
                .value(),
            7);
  // The audit row for the password change must not contain the new password in either text column.
  EXPECT_EQ(c.query_value<std::int64_t>(
                 "SELECT COUNT(*) FROM auth_audit WHERE target LIKE '%4294967295%' OR outcome LIKE "
                 "'%4294967295%'")
                .value(),
            0);
}

// Three ways a write can stay unproven: no ACK arrives, the value read back differs, or the
// read-back itself is refused. Each gets its own message, and in each the count stays at one
// because the route does not send the write again.
TEST_F(DeviceParams, UnprovenWritesAreReportedAndNotResent) {
  // A new value each time: a write answered without ACK is still stored.
  int pw = 1000;
  struct Case {
    std::function<void(sim::Faults&)> fault;
    std::string msg;
  } cases[] = {
      {[](sim::Faults& f) { f.no_ack = true; }, "寫入未取得 ACK，未讀回"},
      {[](sim::Faults& f) { f.ignore_writes = true; }, "讀回與寫入不符；未自動重寫"},
      {[](sim::Faults& f) { f.refused_blocks = {0x18}; }, "已寫入但讀回失敗，未能驗證；未自動重寫"},
  };
  for (const auto& c : cases) {
    // A fresh set of faults per case, so only one fault is active at a time.
    sim::Faults f;
    c.fault(f);
    e2_.set_faults(f);
    e2_.clear_log();
    json r = admin_.post("/api/params/apply",
                         fmt::format("device={}@1&kind=editpw&pw={}", e2_.address(), ++pw));
    EXPECT_EQ(r["ok"], false) << c.msg;
    EXPECT_EQ(r["msg"], c.msg);
    EXPECT_EQ(writes_to(e2_), 1u) << c.msg;
  }
  // The same rule on an H controller: the old times still lead the message, followed by the
  // mismatch.
  e2_.set_faults({});
  sim::Faults h_faults;
  h_faults.ignore_writes = true;
  h3_.set_faults(h_faults);
  h3_.clear_log();
  json r = admin_.post("/api/params/apply",
                       fmt::format("device={}@1&kind=closedelay&close_delay=2", h3_.address()));
  EXPECT_EQ(r["msg"], "關門延遲（原值 開門2.5s／警報10.0s／關門延遲1.0s）：讀回與寫入不符；未自動重寫");
  EXPECT_EQ(writes_to(h3_), 1u);
}

// Many cases sit just past a limit: 600.01 s, 601 s, 256 s, 65536 for the duress code and
// 4294967296 for the Edit password. Some depend on the series: closedelay is unknown for E, and
// roveva is not open for H. Capacity " 1" is refused although relay seconds accept surrounding
// blanks.
TEST_F(DeviceParams, RefusalsSendNothing) {
  const std::string e = fmt::format("device={}@1", e2_.address());
  const std::string h = fmt::format("device={}@1", h3_.address());
  struct Case {
    std::string form, msg;
  } cases[] = {
      {"device=127.0.0.9:1621@1&kind=relay", "指定卡機不在目前設定內，未傳送"},
      {e + "&kind=closedelay&close_delay=1", "未知的參數類型"},
      {e, "未知的參數類型"},
      {h + "&kind=roveva", "此項目 H 系列尚未開放（格式未經實機驗證），未傳送"},
      {e + "&kind=relay&main=600.01&wg=1&alarm=1&lift=1", "開門/警報秒數須為 0~600"},
      {e + "&kind=relay&main=-1&wg=1&alarm=1&lift=1", "開門/警報秒數須為 0~600"},
      {e + "&kind=relay&main=1&wg=x&alarm=1&lift=1", "開門/警報秒數須為 0~600"},
      {e + "&kind=relay&main=1&wg=1&alarm=1&lift=", "開門/警報秒數須為 0~600"},
      {h + "&kind=closedelay&close_delay=601", "關門延遲秒數須為 0~600"},
      {e + "&kind=roveva&capacity=3&pin_mode=8", "容量模式須為 0/1/2"},
      {e + "&kind=roveva&capacity=%201&pin_mode=8", "容量模式須為 0/1/2"},
      {e + "&kind=roveva&capacity=0&pin_mode=6", "PIN 模式須為 4 或 8"},
      {e + "&kind=editpw&pw=12a", "Edit 密碼須為數字"},
      {e + "&kind=editpw&pw=4294967296", "Edit 密碼須為數字"},
      {e + "&kind=options&main_close_delay=256&wg_close_delay=0&arm_delay=0&alarm_delay=0",
       "關門延遲／警戒／警報延遲須為 0~255 秒"},
      {e + "&kind=options&main_close_delay=1&wg_close_delay=0&arm_delay=0&alarm_delay=0"
           "&duress_code=65536",
       "脅迫密碼須為數字"},
      {e + "&kind=options&main_close_delay=1&wg_close_delay=0&arm_delay=0&alarm_delay=0"
           "&max_error_lock=",
       "連續錯誤上鎖次數須為 0~255"},
  };
  // Cleared once for all cases, so the two counts of zero cover the whole table.
  e2_.clear_log();
  h3_.clear_log();
  for (const auto& c : cases) EXPECT_EQ(admin_.post("/api/params/apply", c.form)["msg"], c.msg) << c.form;
  EXPECT_EQ(writes_to(e2_), 0u);
  EXPECT_EQ(writes_to(h3_), 0u);
  // Field m1 is reported as card 2, since the form counts from 0 and the message from 1. The blank
  // m0 is valid and does not stop the check. Only the start of the message is compared.
  json m = admin_.post("/api/params/apply", e + "&kind=master&m0=&m1=zz&m2=");
  EXPECT_TRUE(m["msg"].get<std::string>().starts_with("主卡 2：")) << m.dump();
  EXPECT_EQ(writes_to(e2_), 0u);
}

// Copies the options of one E controller to others and reports each target separately. Byte 35,
// the main closing delay, serves as the marker that shows the copy arrived.
TEST_F(DeviceParams, TemplateReportsEachTarget) {
  const std::string src = e2_.address() + "@1", a = e4_.address() + "@1", h = h3_.address() + "@1";
  e2_.with_state([](sim::SimState& s) { s.options[35] = 9; });
  sim::Faults f;
  f.no_ack = true;
  json r = admin_.post("/api/params/template/apply",
                       fmt::format("source={}&targets={},,{}, {} ", src, a, a, src));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(r["applied"], 2);
  EXPECT_EQ(r["source"], "大門");
  EXPECT_EQ(r["results"][1]["name"], "倉庫");
  EXPECT_EQ(r["results"][1]["result"], "已讀回核對相符");
  e4_.with_state([](sim::SimState& s) { EXPECT_EQ(s.options[35], 9); });
  e4_.set_faults(f);
  r = admin_.post("/api/params/template/apply", fmt::format("source={}&targets={}", src, a));
  // ok says that the request was carried out; whether a target took the options shows in applied
  // and in its own result.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["applied"], 0);
  EXPECT_EQ(r["results"][0]["ok"], false);
  EXPECT_EQ(r["results"][0]["result"], "寫入未取得 ACK，未讀回");
  struct Case {
    std::string form, msg;
  } errors[] = {
      {fmt::format("source={}&targets={}", h, a), "參數範本僅支援 E 系列來源"},
      {fmt::format("source=nope&targets={}", a), "來源卡機不在目前設定內"},
      {fmt::format("source={}&targets=,{}", src, src), "請選擇至少一台目標卡機（不含來源）"},
      {fmt::format("source={}&targets={},{}", src, a, h), "目標「後門」非 E 系列，未套用"},
  };
  // The last case names a valid E target before an H one. The count of zero shows that all targets
  // are checked before the first write.
  e4_.clear_log();
  for (const auto& c : errors)
    EXPECT_EQ(admin_.post("/api/params/template/apply", c.form)["msg"], c.msg) << c.form;
  EXPECT_EQ(writes_to(e4_), 0u);
}

// A scan needs a known capacity before it may start, and no refusal leaves a row in device_scans.
// For the H controller not even a read is sent.
TEST_F(DeviceParams, LedgerRefusesHAndUnknownCapacity) {
  h3_.clear_log();
  EXPECT_EQ(admin_.post("/api/ledger/start", fmt::format("device={}@1", h3_.address()))["msg"],
            "此卡機為 H 系列（AR-721H/727H），此功能的指令格式尚未驗證，未傳送");
  EXPECT_TRUE(h3_.received().empty());
  // Capacity mode 3 is outside the known modes 0, 1 and 2, and the route does not guess a size for
  // it.
  e2_.with_state([](sim::SimState& s) { s.mode_flags[3] = 3; });
  EXPECT_EQ(admin_.post("/api/ledger/start", fmt::format("device={}@1", e2_.address()))["msg"],
            "未知設備容量，不推測掃描範圍");
  EXPECT_EQ(admin_.post("/api/ledger/start", "device=127.0.0.9:1621@1")["msg"], "卡機不在目前設定內");
  for (std::string id : {"0", "-1", "x", ""}) {
    EXPECT_EQ(admin_.post("/api/ledger/step", "id=" + id)["msg"], "掃描編號無效") << id;
    EXPECT_EQ(admin_.post("/api/ledger/stop", "id=" + id)["msg"], "掃描編號無效") << id;
  }
  EXPECT_EQ(db().query_value<std::int64_t>("SELECT COUNT(*) FROM device_scans").value(), 0);
}

TEST_F(DeviceParams, LedgerScanCompletesAtCapacityAndSupersedesOlderScans) {
  const std::string form = fmt::format("device={}@1", e2_.address());
  e2_.with_state([](sim::SimState& s) {
    // Capacity mode 0 means 16384 slots, numbered from 0, so 16382 is the last but one.
    s.mode_flags[3] = 0;
    std::array<std::uint8_t, 24> rec{};
    rec[7] = 99;  // card tag low byte
    s.users_e[16382] = rec;
  });
  json first = admin_.post("/api/ledger/start", form);
  ASSERT_EQ(first["capacity"], 16384) << first.dump();
  // A second start for the same device replaces the first scan, whose id can no longer be stepped.
  json second = admin_.post("/api/ledger/start", form);
  const auto old_id = first["id"].get<std::int64_t>(), id = second["id"].get<std::int64_t>();
  EXPECT_EQ(admin_.post("/api/ledger/step", fmt::format("id={}", old_id))["msg"], "掃描已停止，請重新開始");
  {
    auto c = db();
    // Moves the scan close to its end, so a single step covers the slots 16380 to 16383 and
    // completes it.
    ASSERT_TRUE(c.execute("UPDATE device_scans SET next_slot=16380 WHERE id=?1", id));
  }
  e2_.clear_log();
  json r = admin_.post("/api/ledger/step", fmt::format("id={}", id));
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(r["scans"].size(), 1u);
  EXPECT_EQ(r["scans"][0]["state"], "complete");
  // This is the position reached and not the number of rows stored: only four rows exist, as
  // checked below.
  EXPECT_EQ(r["scans"][0]["read"], 16384);
  EXPECT_EQ(e2_.received().size(), 1u);
  auto c = db();
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM device_slots WHERE scan_id=?1", id).value(), 4);
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT user_no FROM device_slots WHERE card_tag<>0").value(), 16382);
  EXPECT_EQ(c.query_value<bool>("SELECT finished_at IS NOT NULL FROM device_scans WHERE id=?1", id).value(), true);
  EXPECT_EQ(c.query_value<std::string>("SELECT state FROM device_scans WHERE id=?1", old_id).value(), "superseded");
  // Stopping a finished scan is accepted but does not change its state.
  EXPECT_EQ(admin_.post("/api/ledger/stop", fmt::format("id={}", id))["ok"], true);
  EXPECT_EQ(c.query_value<std::string>("SELECT state FROM device_scans WHERE id=?1", id).value(), "complete");
  // Any parameter write makes the copy stale.
  admin_.post("/api/params/apply", form + "&kind=editpw&pw=5");
  EXPECT_EQ(c.query_value<std::string>("SELECT state FROM device_scans WHERE id=?1", id).value(), "dirty");
}

// Calls store_scan_step directly to imitate two requests that both read from slot 0. The first
// moves next_slot to 10, so the second no longer matches and stores nothing.
TEST_F(DeviceParams, OfTwoStepsFromOnePositionOnlyOneStores) {
  auto c = db();
  ASSERT_TRUE(c.execute("INSERT INTO device_scans(device_key,capacity) VALUES('k',16384)"));
  const std::int64_t id = c.last_insert_rowid();
  std::vector<protocol::CtrlUserE> ten(10);
  ASSERT_TRUE(store_scan_step(c, id, 0, ten));
  auto late = store_scan_step(c, id, 0, ten);
  EXPECT_FALSE(late);
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT next_slot FROM device_scans WHERE id=?1", id).value(), 10);
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM device_slots").value(), 10);
  // The refused step must not leave a transaction open on this connection.
  EXPECT_TRUE(c.is_autocommit());
  // The position is right this time, yet eleven records are refused where ten were accepted.
  EXPECT_FALSE(store_scan_step(c, id, 10, std::vector<protocol::CtrlUserE>(11)));
}

// Hands the token back as it is, without escaping, for use in a form; a value that is not a string
// throws.
std::string urlhex(const json& token) { return token.get<std::string>(); }

// A token stands for the table as it was read. After one write the old token is stale, and the
// cases below reuse it to show which checks come first.
TEST_F(DeviceParams, AutoOpenRowIsWrittenOnceAndAStaleTokenWritesNothing) {
  const std::string dev = fmt::format("device={}@1", e2_.address());
  e2_.with_state([](sim::SimState& s) {
    s.auto_open.fill(0);
    // Bytes 64 to 79 hold the doors of the sixteen rows and 80 to 95 their days. Both are stored
    // inverted, so a set bit means not selected.
    for (std::size_t i = 64; i < 96; ++i) s.auto_open[i] = 0xFF;  // no doors, no days
    s.auto_open[64 + 5] = 0xF3;                                     // controller bits above the mask
    s.options[0] = 0xC0;  // a type not known to map single doors
  });
  json read = admin_.get("/api/params/auto-open?" + dev);
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["rows"].size(), 16u);
  EXPECT_EQ(read["single_port_supported"], false);
  const std::string token = urlhex(read["token"]);
  e2_.clear_log();
  json w = admin_.post("/api/params/auto-open",
                       dev + "&kind=row&row=5&start=480&stop=1439&ports=3&days=254&token=" + token);
  EXPECT_EQ(w["msg"], "已讀回核對相符") << w.dump();
  EXPECT_EQ(writes_to(e2_), 1u);
  e2_.with_state([](sim::SimState& s) {
    // Start times are two bytes per row with the low byte first: row 5 begins at byte 10, and 480
    // is stored as E0 01.
    EXPECT_EQ(s.auto_open[10], 480 & 0xFF);
    EXPECT_EQ(s.auto_open[11], 480 >> 8);
    // 0xF3 with its two low bits cleared gives 0xF0.
    EXPECT_EQ(s.auto_open[64 + 5], 0xF0);  // ports 3 inverted, upper bits kept
    EXPECT_EQ(s.auto_open[80 + 5], 0x01);  // days 254 inverted
  });
  // The first case has valid fields and fails on the stale token. The next two carry the same
  // stale token but report bad fields, so fields are checked before the table is compared. 1440 is
  // refused because the last minute of a day is 1439.
  struct Case {
    std::string form, msg;
  } cases[] = {
      {"kind=row&row=5&start=480&stop=600&ports=3&days=1&token=" + token,
       "卡機時段已變更，請重新讀取後再編輯；未寫入"},
      {"kind=row&row=1&start=1020&stop=510&ports=3&days=1&token=" + token, "時段欄位無效；未傳送"},
      {"kind=row&row=1&start=0&stop=1440&ports=3&days=1&token=" + token, "時段欄位無效；未傳送"},
      {"kind=row&row=1&start=0&stop=10&ports=3&days=1&token=ab", "請先讀取時段表"},
      {"kind=flags&flag0=1&flag1=0&flag2=0&flag3=0&flag4=0&flag5=2&token=00000000",
       "開放選項欄位無效；未傳送"},
      {"kind=other", "未知的開放時段操作；未傳送"},
  };
  e2_.clear_log();
  for (const auto& c : cases)
    EXPECT_EQ(admin_.post("/api/params/auto-open", dev + "&" + c.form)["msg"], c.msg) << c.form;
  // A fresh token leaves the door mapping as the only reason to refuse: ports=1 picks a single
  // door, while ports=3 was accepted on this same type.
  const std::string fresh = urlhex(admin_.get("/api/params/auto-open?" + dev)["token"]);
  EXPECT_EQ(admin_.post("/api/params/auto-open",
                        dev + "&kind=row&row=2&start=0&stop=10&ports=1&days=1&token=" + fresh)["msg"],
            "此控制器型別尚未驗證單門對應，未寫入");
  EXPECT_EQ(writes_to(e2_), 0u);
  EXPECT_EQ(admin_.get(fmt::format("/api/params/auto-open?device={}@1", h3_.address()))["msg"],
            "開放時段目前僅支援 E 系列；未傳送");
}

TEST_F(DeviceParams, AutoOpenFlagsRefuseAnyChangeOfTheirFourBytes) {
  const std::string dev = fmt::format("device={}@1", e2_.address());
  json read = admin_.get("/api/params/auto-open?" + dev);
  const std::string flag_token = urlhex(read["flag_token"]);
  // Flips a bit that is not among the flags shown. The token must still go stale, or a write based
  // on the old bytes could undo a change made elsewhere.
  e2_.with_state([](sim::SimState& s) { s.options[34] ^= 0x01; });  // not one of the six bits
  e2_.clear_log();
  const std::string flags = "&kind=flags&flag0=1&flag1=1&flag2=0&flag3=0&flag4=0&flag5=1&token=";
  EXPECT_EQ(admin_.post("/api/params/auto-open", dev + flags + flag_token)["msg"],
            "卡機選項已變更，請重新讀取；未寫入");
  EXPECT_EQ(writes_to(e2_), 0u);
  // Reading again gives a token for the changed bytes, and the same form is then accepted.
  const std::string fresh = urlhex(admin_.get("/api/params/auto-open?" + dev)["flag_token"]);
  EXPECT_EQ(admin_.post("/api/params/auto-open", dev + flags + fresh)["msg"], "已讀回核對相符");
  json after = admin_.get("/api/params/auto-open?" + dev);
  EXPECT_EQ(after["flags"], json::parse("[true,true,false,false,false,true]"));
}

// Both tables are protected by a token taken when they were read, and the write is refused if the
// controller's copy has changed since.
TEST_F(DeviceParams, BellAndDutyWritesCheckTheirTokens) {
  const std::string dev = fmt::format("device={}@1", e2_.address());
  const std::string bell = urlhex(admin_.get("/api/params/bell?" + dev)["token"]);
  ASSERT_EQ(bell.size(), 160u);
  // The ringing time must be 1 to 3600 seconds: 0 and 3601 fail, 3600 passes. That accepted write
  // makes the token stale, so the last case is refused although its row is a different one.
  struct Case {
    std::string form, msg;
  } bells[] = {
      {"row=0&start=480&active=0&days=2&token=" + bell, "定時鈴欄位無效；未傳送"},
      {"row=0&start=480&active=3601&days=2&token=" + bell, "定時鈴欄位無效；未傳送"},
      {"row=0&start=480&active=3600&days=2&token=" + bell, "已讀回核對相符"},
      {"row=1&start=480&active=1&days=0&token=" + bell, "卡機定時鈴已變更，請重新讀取後再編輯；未寫入"},
  };
  e2_.clear_log();
  for (const auto& c : bells)
    EXPECT_EQ(admin_.post("/api/params/bell", dev + "&" + c.form)["msg"], c.msg) << c.form;
  EXPECT_EQ(writes_to(e2_), 1u);
  EXPECT_EQ(admin_.get("/api/params/bell?" + dev)["rows"][0], json::parse(R"({"start":480,"active":3600,"days":2})"));

  // A days value of -1 marks an expected refusal. Starting at 5, two records end at 7 and are
  // allowed, while three end at 8 and are not. Asking for 9 from index 0 returns seven days.
  struct Range {
    std::string query;
    int days;
  } ranges[] = {{"index=5&records=2", 2}, {"index=0&records=9", 7}, {"index=5&records=3", -1},
                {"index=5&records=9", -1}};
  for (const auto& c : ranges) {
    json r = admin_.get("/api/params/duty?" + dev + "&" + c.query);
    if (c.days < 0)
      EXPECT_EQ(r["msg"], "index 須 0~6，且 index+records 不超過 7") << c.query;
    else
      EXPECT_EQ(r["days"].size(), static_cast<std::size_t>(c.days)) << c.query;
  }
  json fri = admin_.get("/api/params/duty?" + dev + "&index=5&records=1");
  const std::string token = urlhex(fri["days"][0]["token"]);
  EXPECT_EQ(fri["days"][0]["sections"][0], json::parse(R"({"sh":255,"sm":255,"eh":255,"em":255,"holiday":15,"workday":15})"));
  // Eighty hex digits for forty bytes: eight sections of four time bytes, then one byte per
  // section. Times are plain binary, so 08 00 12 00 means 08:00 to 18:00, and ff marks an unused
  // section.
  std::string day = "08001200" + std::string(56, 'f') + "21" + std::string(14, 'f');
  std::string bad_hex = day;
  bad_hex[79] = 'g';
  // 0x18 is hour 24 and 0x60 is minute 96, both out of range although the digits are valid hex.
  std::string bad_time = "18600000" + day.substr(8);
  e2_.clear_log();
  struct Duty {
    std::string form, msg;
  } duties[] = {
      {"index=5&day=" + bad_hex + "&token=" + token, "值班時段資料格式錯誤；未傳送"},
      {"index=5&day=" + bad_time + "&token=" + token, "值班時段欄位無效（時刻須 00:00~23:59）；未寫入"},
      {"index=7&day=" + day + "&token=" + token, "星期無效（須 0~6）；未傳送"},
      {"index=4&day=" + day + "&token=" + token, "卡機值班時段已變更，請重新讀取後再編輯；未寫入"},
      {"index=5&day=" + day + "&token=" + token, "已讀回核對相符"},
  };
  // Makes day 4 differ from day 5, where the token was taken, so the case that sends it for day 4
  // has to fail.
  e2_.with_state([](sim::SimState& s) { s.duty[4][0] = 7; });
  for (const auto& c : duties)
    EXPECT_EQ(admin_.post("/api/params/duty", dev + "&" + c.form)["msg"], c.msg) << c.form;
  EXPECT_EQ(writes_to(e2_), 1u);
  e2_.with_state([](sim::SimState& s) {
    EXPECT_EQ(s.duty[5][0], 8);
    EXPECT_EQ(s.duty[5][32], 0x21);
  });
  // One row for the accepted bell write and one for the accepted duty write; refusals add none.
  EXPECT_EQ(db().query_value<std::int64_t>(
                    "SELECT COUNT(*) FROM auth_audit WHERE action='controller_table_write'")
                .value(),
            2);
}

// Only queued and paused items of job 7 are cancelled, which gives the count of 2. Running, review
// and verified items keep their state, and so does the queued item of job 8.
TEST_F(DeviceParams, CancelTouchesOnlyItemsNotYetSent) {
  {
    auto c = db();
    ASSERT_TRUE(c.exec_script(
        "INSERT INTO apply_jobs(id,label) VALUES(7,'t'),(8,'other');"
        "INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state) VALUES"
        "(7,1,'k','f','queued'),(7,2,'k','f','paused'),(7,3,'k','f','running'),"
        "(7,4,'k','f','review'),(7,5,'k','f','verified'),(8,1,'k','f','queued')"));
  }
  EXPECT_EQ(admin_.post("/api/jobs/cancel", "id=7")["msg"], "已取消 2 個尚未送出的項目");
  EXPECT_EQ(admin_.post("/api/jobs/cancel", "id=x")["msg"], "工作編號無效");
  auto c = db();
  // The inner query sorts by id so that the states are listed in the order the items were
  // inserted.
  EXPECT_EQ(c.query_value<std::string>(
                 "SELECT group_concat(state,',') FROM (SELECT state FROM apply_items ORDER BY id)")
                .value(),
            "cancelled,cancelled,running,review,verified,queued");
}

}  // namespace
}  // namespace veko::web
