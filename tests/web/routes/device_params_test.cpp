// The parameter page routes through the real local router on a loopback listener,
// with E and H controllers simulated on 127.0.0.x.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/simulator/controller_sim.h"

namespace veko::web {
namespace {

using nlohmann::json;
using test::RawResponse;

struct LoopbackDevices {
  LoopbackDevices() { ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1); }
  ~LoopbackDevices() { ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES"); }
};

class Admin {
 public:
  explicit Admin(std::uint16_t port) : port_(port) {
    RawResponse r = send("POST", "/api/auth/setup",
                         R"({"purpose":"standalone","terms":"2026-11-13","username":"boss",)"
                         R"("password":"first admin pass","email":""})");
    EXPECT_EQ(r.status, "200 OK") << r.body;
    std::string v = r.header("Set-Cookie");
    cookie_ = v.substr(0, v.find(';'));
    csrf_ = json::parse(send("GET", "/api/auth/me").body).value("csrf", "");
  }
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::string extra = fmt::format("Origin: http://127.0.0.1:{}\r\n", port_);
    if (!cookie_.empty()) extra += "Cookie: " + cookie_ + "\r\n";
    if (!csrf_.empty()) extra += "X-CSRF-Token: " + csrf_ + "\r\n";
    if (method == "POST") extra += "Content-Type: application/x-www-form-urlencoded\r\n";
    return test::exchange(port_, test::simple_request(method, target, port_, extra, body));
  }
  RawResponse get_raw(std::string_view target) { return send("GET", target); }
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

class DeviceParams : public ::testing::Test {
 protected:
  LoopbackDevices loopback_;
  test::FakeClock fake_;
  ScopedClock scoped_{fake_};
  test::TestServer server_;
  Admin admin_{server_.port()};
  sim::ControllerSim e2_{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim h3_{sim::Series::H, 1, "127.0.0.3"};
  sim::ControllerSim e4_{sim::Series::E, 1, "127.0.0.4"};

  void SetUp() override {
    for (auto* s : {&e2_, &h3_, &e4_}) ASSERT_TRUE(s->start());
    add(e2_, "大門", "E");
    add(h3_, "後門", "H");
    add(e4_, "倉庫", "E");
    // Passwords the page must never show: E Edit 0x01020304, general 0x0506; H master 0x0A0B0C0D.
    e2_.with_state([](sim::SimState& s) {
      s.options[3] = 1, s.options[4] = 2, s.options[5] = 3, s.options[6] = 4;
      s.options[15] = 5, s.options[16] = 6;
      s.options[25] = 0x01, s.options[26] = 0xF4;  // main 5.0 s in the options block
      s.options[27] = 0x00, s.options[28] = 0x96;  // WG 1.5 s
      s.options[42] = 3;                            // UART2 mode 1: a fingerprint reader
      s.relay = {0x00, 0x64, 0x00, 0xC8, 0x01, 0x2C, 0x00, 0x05};
      s.mode_flags = {1, 0, 1, 2, 8};
      s.master.fill(0xFF);
      s.master[8] = s.master[9] = s.master[10] = s.master[11] = 0;
      s.master[12] = 0x00, s.master[13] = 0x07, s.master[14] = 0x00, s.master[15] = 0x2A;
    });
    h3_.with_state([](sim::SimState& s) {
      s.memory[14] = 0x0A, s.memory[15] = 0x0B, s.memory[16] = 0x0C, s.memory[17] = 0x0D;
      s.memory[18] = 0x00, s.memory[19] = 0xFA;  // main relay 2.5 s
    });
  }
  void add(const sim::ControllerSim& s, const std::string& name, const std::string& model) {
    const std::string addr = s.address();
    json r = admin_.post("/api/device/save",
                         fmt::format("host={}&port={}&node=1&name={}&model={}",
                                     addr.substr(0, addr.find(':')), addr.substr(addr.find(':') + 1),
                                     name, model));
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
  }
  db::Connection db() { return db::open_database(server_.database_path()).value(); }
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
    ASSERT_TRUE(c.execute("INSERT INTO event_transport_health(source_device,state) VALUES(?1,"
                          "'transport_error')",
                          e4_.address() + "@1"));
  }
  e4_.clear_log();
  RawResponse raw = admin_.get_raw("/api/params");
  ASSERT_EQ(raw.status, "200 OK");
  expect_no_secret(raw.body);
  json r = json::parse(raw.body);
  ASSERT_EQ(r["ok"], true) << raw.body;
  ASSERT_EQ(r["controllers"].size(), 3u);
  const json& e = r["controllers"][0];
  EXPECT_EQ(e["ok"], true) << e.dump();
  EXPECT_EQ(e["relay_main"], 1.0);
  EXPECT_EQ(e["relay_wg"], 2.0);
  EXPECT_EQ(e["relay_alarm"], 3.0);
  EXPECT_EQ(e["relay_lift"], 0.1);  // 5 units: 0.05 s shows as 0.1
  EXPECT_EQ(e["edit_password_set"], true);
  EXPECT_EQ(e["general_password_set"], true);
  EXPECT_EQ(e["biometric_mode"], "Fingerprint 9000");
  EXPECT_EQ(e["free_main"], true);
  EXPECT_EQ(e["free_wg"], false);
  EXPECT_EQ(e["black_uid"], true);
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
  EXPECT_EQ(c.query_value<std::string>("SELECT biometric FROM configured_devices WHERE device_key=?1",
                                       e2_.address() + "@1")
                .value(),
            "fp");
}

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
  EXPECT_EQ(e["free_main"], false);
  EXPECT_EQ(e["black_uid"], false);
}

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
  EXPECT_EQ(list["snapshots"][0]["name"], "週一");
  EXPECT_EQ(list["snapshots"][0]["data"]["edit_password_set"], true);
  EXPECT_EQ(list["snapshots"][0]["model"], "E");
  {
    auto c = db();
    expect_no_secret(c.query_value<std::string>("SELECT group_concat(data) FROM param_snapshots").value());
  }

  h3_.stop();
  EXPECT_EQ(admin_.post("/api/params/snapshot/save",
                        fmt::format("device={}@1&name=x", h3_.address()))["msg"],
            "無法讀取卡機參數，未存檔");
  EXPECT_EQ(admin_.post("/api/params/snapshot/save", "device=nope&name=x")["msg"],
            "請選擇使用中的卡機");
  const auto id = list["snapshots"][0]["id"].get<std::int64_t>();
  EXPECT_EQ(admin_.post("/api/params/snapshot/delete", fmt::format("id={}", id))["msg"], "已刪除快照");
  EXPECT_EQ(admin_.post("/api/params/snapshot/delete", fmt::format("id={}", id))["msg"], "找不到該快照");
  EXPECT_EQ(admin_.post("/api/params/snapshot/delete", "id=1x")["msg"], "快照編號無效");
}

}  // namespace
}  // namespace veko::web
