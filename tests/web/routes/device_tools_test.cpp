// Probe, test, ping and subnet scan through the real local router, with several
// stations simulated behind one address on 127.0.0.x.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/http/route_fixture.h"
#include "support/scoped_env.h"
#include "support/simulator/multi_station.h"

namespace veko::web {
namespace {

using nlohmann::json;

// The stations asked, each once per run of requests to it.
std::vector<int> stations_in_order(const std::vector<std::uint8_t>& asked) {
  // Only neighbouring repeats are merged: {5,5,1,1,2} becomes {5,1,2}, while {1,2,1} stays as it
  // is, so a station that is asked again later still shows up in the comparison.
  std::vector<int> out;
  for (std::uint8_t n : asked)
    if (out.empty() || out.back() != n) out.push_back(n);
  return out;
}

// The constructor runs before SetUp and the test body, so the variable is already set when the
// first request names a 127.0.0.x controller.
class DeviceTools : public test::RouteTest {
 protected:
  DeviceTools() { env_.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1"); }

  test::ScopedEnv env_;

};

// Stations 1 to 7 refuse and only 8 answers as an E controller, which forces each probe through
// the whole range and makes the full order visible.
TEST_F(DeviceTools, ProbeAsksTheGivenStationFirstThenOneToEight) {
  sim::MultiStationSim line("127.0.0.5");
  for (std::uint8_t n = 1; n <= 7; ++n) line.add_refusing_station(n);
  line.add_station(sim::Series::E, 8);
  ASSERT_TRUE(line.start());
  const std::string at = fmt::format("host=127.0.0.5&port={}", line.port());

  // Station 5 is tried first and is then left out of the walk from 1 to 8, so it appears once in
  // the expected order.
  json found = post("/api/device/probe", at + "&node=5");
  EXPECT_EQ(found, json::parse(R"({"ok":true,"node":8,"model":"E","info":"AR-829Ev5/837E（型別 0xC2）"})"));
  EXPECT_EQ(stations_in_order(line.asked()), (std::vector<int>{5, 1, 2, 3, 4, 6, 7, 8}));

  // With node=0 no station is put in front, and the walk is plainly 1 to 8.
  json again = post("/api/device/probe", at + "&node=0");
  EXPECT_EQ(again.value("node", 0), 8);
  // asked() keeps growing over both probes. Dropping the first 15 entries leaves the second probe;
  // dropping fewer would make the list open with station 8, where the first probe ended. Fifteen
  // requests for eight stations also show why repeats have to be merged.
  const auto asked = line.asked();
  EXPECT_EQ(stations_in_order({asked.begin() + 15, asked.end()}), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));

  EXPECT_EQ(post("/api/device/probe", "transport=serial&host=127.0.0.5&port=1").value("msg", ""),
            "此平台只支援網路連線（USB 卡機只支援 Windows 主機）");
}

TEST_F(DeviceTools, TestStoresTheProbeResultUnlessAskedNotTo) {
  sim::MultiStationSim line("127.0.0.6");
  line.add_station(sim::Series::H, 3);
  line.add_refusing_station(4);
  ASSERT_TRUE(line.start());
  const std::string at = fmt::format("host=127.0.0.6&port={}", line.port());
  // Health rows are keyed by address, "@" and station, so stations 3 and 4 behind the same address
  // get separate rows.
  const std::string key = line.address() + "@3";

  // record=0 still returns the full result but leaves device_probe_health empty. The next request
  // omits the field and the row is written.
  json unsaved = post("/api/device/test", at + "&node=3&record=0");
  EXPECT_EQ(unsaved, json::parse(R"({"ok":true,"node":3,"model":"H","info":"AR-721H／727H（H 系列）"})"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM device_probe_health"), "0");

  post("/api/device/test", at + "&node=3");
  EXPECT_EQ(one("SELECT state||' '||detail FROM device_probe_health WHERE device_key='" + key + "'"),
            "response AR-721H／727H（H 系列）");
  // A failed test is recorded as well, as transport_error under the @4 key.
  json refused = post("/api/device/test", at + "&node=4");
  EXPECT_EQ(refused.value("msg", ""), "無法收到此站號的有效回應；請檢查 IP、Port、卡機電源與站號。");
  EXPECT_EQ(one("SELECT state FROM device_probe_health WHERE device_key='" + line.address() + "@4'"),
            "transport_error");
}

TEST_F(DeviceTools, PingOfOneAndOfAllControllers) {
  // Four rows cover the cases: two stations on one host, a branch controller with the b1/ prefix,
  // and a bracketed IPv6 address.
  exec("INSERT INTO configured_devices(device_key,address,node,name) VALUES"
       "('127.0.0.1:1621@1','127.0.0.1:1621',1,'大門'),('127.0.0.1:1621@2','127.0.0.1:1621',2,'側門'),"
       "('b1/10.0.0.9:1621@1','b1/10.0.0.9:1621',1,'分店'),('[::1]:1621@1','[::1]:1621',1,'v6');"
       "INSERT INTO branches(id,name,created_at) VALUES(1,'台中',0)");
  json one_reply = post("/api/device/ping", "device=127.0.0.1%3A1621%401");
  EXPECT_EQ(one_reply.value("reply", false), true) << one_reply.dump();
  EXPECT_TRUE(one_reply.contains("ms"));
  EXPECT_EQ(post("/api/device/ping", "device=b1%2F10.0.0.9%3A1621%401").value("msg", ""),
            "分店的卡機無法從總公司 ping");
  EXPECT_EQ(post("/api/device/ping", "device=nowhere").value("msg", ""), "找不到這台卡機");

  json all = post("/api/devices/ping", "");
  ASSERT_EQ(all["results"].size(), 2u) << all.dump();
  EXPECT_EQ(all["results"][0]["host"], "127.0.0.1");
  EXPECT_EQ(all["results"][0]["reply"], true);
  EXPECT_EQ(all["results"][1]["host"], "::1");
}

// The first form sends no end station, so its refusal also shows that the default end lies below
// 9. The others have too few parts, a part above 255, and too many parts.
TEST_F(DeviceTools, ScanFormRefusalsAndDefaults) {
  struct Case {
    const char* form;
    const char* msg;
  } refused[] = {
      {"subnet=127.0.0&node_from=9", "站號範圍無效：起始站號不可大於結束站號"},
      {"subnet=127.0", "網段格式需為三段數字，例如 192.168.1"},
      {"subnet=127.0.300", "網段格式需為三段數字，例如 192.168.1"},
      {"subnet=127.0.0.1", "網段格式需為三段數字，例如 192.168.1"},
  };
  for (const auto& c : refused) EXPECT_EQ(post("/api/devices/scan", c.form).value("msg", ""), c.msg) << c.form;
}

TEST_F(DeviceTools, ScanFindsTheStationsAndGivesUpAfterFourSilentOnes) {
  sim::MultiStationSim first("127.0.0.1");
  first.add_station(sim::Series::E, 1);
  // Stations 3, 4, 5 and 6 are the four silent ones, so 7 and 8 are never asked.
  first.add_station(sim::Series::H, 2);  // silent from station 3 on
  ASSERT_TRUE(first.start());
  sim::MultiStationSim second("127.0.0.2");
  second.add_station(sim::Series::E, 1);
  // Refusals count towards the limit just as silence does: after 2, 3, 4 and 5 the scan leaves
  // this address.
  for (std::uint8_t n = 2; n <= 8; ++n) second.add_refusing_station(n);
  // A scan uses one port for the whole subnet, so the second simulator must take the port the
  // first one got, and must start after it.
  ASSERT_TRUE(second.start(first.port()));
  exec(fmt::format("INSERT INTO configured_devices(device_key,address,node,name) VALUES('{0}@2','{0}',2,'a');"
                   "INSERT INTO configured_devices(device_key,address,node,name,retired_at) VALUES"
                   "('{1}@1','{1}',1,'b','2026-01-01 00:00:00')",
                   first.address(), second.address()));

  json s = post("/api/devices/scan", fmt::format("subnet=127.0.0.&port={}", first.port()));
  EXPECT_EQ(s["subnet"], "127.0.0");
  EXPECT_EQ(s["port"], first.port());
  ASSERT_EQ(s["count"], 3) << s.dump();
  // Station 1 is new although station 2 at the same address is configured, because "existing" is
  // decided by address and station together.
  EXPECT_EQ(s["results"][0], json::parse(fmt::format(
                                 R"({{"address":"{}","node":1,"model":"E","info":"AR-829Ev5/837E（型別 0xC2）",
                                 "existing":false}})",
                                 first.address())));
  EXPECT_EQ(s["results"][1]["node"], 2);
  EXPECT_EQ(s["results"][1]["model"], "H");
  EXPECT_EQ(s["results"][1]["existing"], true);
  EXPECT_EQ(s["results"][2]["address"], second.address());
  EXPECT_EQ(s["results"][2]["existing"], false);  // retired
  EXPECT_EQ(stations_in_order(first.asked()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(stations_in_order(second.asked()), (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace veko::web
