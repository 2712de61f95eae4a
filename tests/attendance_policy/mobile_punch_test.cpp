// The mobile web punch: the order of its checks, the choice between network and
// GPS over the punch locations and the legacy place, and what one punch stores.
#include "attendance_policy/mobile_punch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "attendance_groups/record.h"
#include "attendance_ip/host_state.h"
#include "clock/clock.h"
#include "db/open.h"
#include "db/settings.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_policy {
namespace {

// Drives mobile_web_punch and self_punch_context against a temporary database with a fixed clock.
// Each test sets up groups, places and settings through the fixture helpers, sends a request for
// user 7, then compares the reply or refusal text and the stored rows. Positions are given as
// metres north of this centre, so the expected distances can be read straight from the test.
// Because the clock stands still unless a test moves it, repeated punches fall in the same minute
// unless the earlier rows are deleted.
constexpr double kLat = 25.0, kLng = 121.0;
// A latitude `metres` north of the fence centre (haversine along a meridian).
double north(double metres) { return kLat + metres / (6'371'000.0 * 0.017453292519943295); }

// Member order matters. The scoped clock refers to the fake one and so comes after it, and the
// connection is declared after the directory, so it closes before the directory goes.
class MobilePunch : public ::testing::Test {
 protected:
  test::FakeClock fake;  // 2027-01-01 08:00 local
  ScopedClock scoped{fake};
  test::TempDir dir;
  // Left empty until SetUp, where a failed open can be reported as a test failure.
  std::optional<db::Connection> conn;

  void SetUp() override {
    // This state lives outside the fixture, so one test's leftovers would reach the next.
    attendance_ip::reset_host_network_state();
    auto c = db::open_database(dir.file("p.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    // Locations, rules and group history are emptied so that a test sees just what it adds. The
    // identity row is inserted only when user 7 has no active one, which avoids a second active
    // identity.
    exec("DELETE FROM attendance_locations; DELETE FROM attendance_ip_rules; DELETE FROM attendance_group_history;"
         "INSERT INTO users(user_no,name) VALUES(7,'王小明');"
         "INSERT INTO person_identity(user_no) SELECT 7 WHERE NOT EXISTS(SELECT 1 FROM person_identity WHERE "
         "user_no=7 AND retired_at IS NULL);"
         "INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_mobile_punch_enabled','1');");
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  void exec(const std::string& sql) { ASSERT_TRUE(conn->exec_script(sql)) << sql; }
  // A query that fails yields "?", which matches none of the expected texts.
  std::string text(const std::string& sql) { return conn->query_value<std::string>(sql).value_or("?"); }
  // The default group with scope all takes in user 7. The fixed effective date lies before the
  // dates used in these tests, and a second call replaces the first row, so a test can switch
  // groups midway.
  void group(bool punch_mobile, std::vector<std::int64_t> locations, std::string name = "門市組") {
    attendance_groups::AttendanceGroup g;
    g.id = 1;
    g.name = std::move(name);
    g.is_default = true;
    g.scope_mode = "all";
    g.punch_mobile = punch_mobile;
    g.location_ids = std::move(locations);
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO attendance_group_history(effective_from,payload) VALUES('2026-01-01',?1)",
                              attendance_groups::attendance_group_to_json({g})));
  }
  // The id doubles as the sort order, so a lower id comes first. Null coordinates with radius 0
  // make a gps place open to punches from anywhere.
  void location(std::int64_t id, const std::string& name, const std::string& mode, std::optional<double> lat,
                std::optional<double> lng, int radius, const std::string& rules = "[]", bool follow = false) {
    ASSERT_TRUE(conn->execute("INSERT INTO attendance_locations(id,name,mode,gps_lat,gps_lng,gps_radius_m,ip_rules_json,"
                              "follow_host_net,sort_order) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?1)",
                              id, name, mode, lat, lng, radius, rules, follow));
  }
  PunchRequest press(std::string dir, std::optional<double> lat = {}, std::optional<double> acc = {},
                     std::string ip = "198.51.100.50") {
    PunchRequest r;
    r.user_no = 7;
    r.direction = std::move(dir);
    r.lat = lat;
    if (lat) r.lng = kLng;
    r.accuracy = acc;
    r.client_address = std::move(ip);
    return r;
  }
  // An unexpected success comes back as text with the whole reply, so the failed comparison shows
  // what was accepted.
  std::string refusal(const PunchRequest& r) {
    auto a = mobile_web_punch(*conn, r);
    return a ? "accepted: " + dump_compact(*a) : a.error().message;
  }
};

TEST_F(MobilePunch, RefusedBeforeAnyPlaceIsConsidered) {
  // An open place would take a punch from anywhere, so the refusals that follow cannot be blamed
  // on the position.
  location(1, "總部", "gps", std::nullopt, std::nullopt, 0);
  // The direction is case-sensitive: IN is refused where in is valid.
  EXPECT_EQ(refusal(press("IN")), "打卡類型需為上班(in)或下班(out)");
  exec("UPDATE users SET person_kind='member' WHERE user_no=7");
  EXPECT_EQ(refusal(press("in")), "找不到在職人員");
  exec("UPDATE users SET person_kind='staff', employment_status='inactive' WHERE user_no=7");
  EXPECT_EQ(refusal(press("in")), "找不到在職人員");
  exec("UPDATE users SET employment_status='leave_pending' WHERE user_no=7; UPDATE person_identity SET retired_at='x'");
  EXPECT_EQ(refusal(press("in")), "找不到在職人員");  // no active identity
  // The status stays leave_pending from here on, and the refusals that follow concern the group,
  // the places and the switch instead of the person.
  exec("UPDATE person_identity SET retired_at=NULL");
  group(false, {});
  EXPECT_EQ(refusal(press("in")), "所屬考勤組「門市組」未開放手機網頁打卡，請改用現場卡機");
  // Location 9 does not exist. Location 1 is still enabled, but the group's list does not include
  // it, so it cannot serve as a fallback.
  group(true, {9});
  EXPECT_EQ(refusal(press("in")), "「門市組」目前沒有啟用中的手機打卡地點，請洽管理者確認");
  exec("DELETE FROM attendance_group_history; UPDATE attendance_locations SET enabled=0");
  EXPECT_EQ(refusal(press("in")), "管理者尚未啟用任何打卡地點");
  // The places are still disabled here, yet the expected message is about the switch, which shows
  // that the switch is checked first.
  exec("UPDATE app_settings SET value='0' WHERE key='attendance_mobile_punch_enabled'");
  EXPECT_EQ(refusal(press("in")), "管理者尚未開啟手機網頁打卡功能");
  EXPECT_EQ(text("SELECT count(*) FROM punches"), "0");
}

TEST_F(MobilePunch, PlacesDecideByNetworkThenNearestFence) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    PunchRequest request;
    // A JSON null is printed as null, so a network punch shows no distance.
    std::string expect;  // "source|location|distance|rule" or the refusal
  };
  const std::string lan = R"([{"label":"辦公室 Wi-Fi","cidr":"198.51.100.0/24","enabled":true}])";
  // Being outside and being too inaccurate are separate answers. At 250 m from a 200 m fence with
  // 20 m accuracy the punch is outside; at 250 m from a 50 m fence with 120 m accuracy the
  // inaccuracy is reported. An open place accepts a missing position but still refuses an accuracy
  // of -1.
  std::vector<Case> cases = {
      {"network first, even inside another fence",
       [&] {
         // The request is 10 m from this centre with 5 m accuracy, so GPS alone would accept it,
         // and this place sorts first. The network match of place 2 still has to win.
         location(1, "外勤", "gps", kLat, kLng, 100);
         location(2, "總部", "ip", std::nullopt, std::nullopt, 200, lan);
       },
       press("in", north(10), 5), "mobile_ip|2|null|辦公室 Wi-Fi"},
      {"nearer of two containing fences",
       [&] {
         // The request stands at the centre latitude, 80 m from this fence and 30 m from the
         // other, inside both. The nearer one wins although this one sorts first.
         location(1, "遠", "ip_or_gps", north(-80), kLng, 100);
         // The accuracy of 60 m is larger than this radius of 50 m and is still accepted, so the
         // radius alone is not the accuracy limit.
         location(2, "近", "ip_or_gps", north(30), kLng, 50);
       },
       press("in", kLat, 60, "10.9.9.9"), "mobile_gps|2|30|"},
      {"inside but too inaccurate", [&] { location(1, "總部", "gps", kLat, kLng, 100); },
       press("in", north(20), 150), "目前定位誤差約 150 公尺，太大無法確認是否在打卡範圍內；請到窗邊或室外、開啟 Wi-Fi 後再試"},
      {"outside the only fence", [&] { location(1, "總部", "gps", kLat, kLng, 200); }, press("in", north(250), 20),
       "目前位置距離「總部」約 250 公尺，超出允許打卡範圍（200 公尺）"},
      {"outside and too inaccurate for that fence", [&] { location(1, "總部", "gps", kLat, kLng, 50); },
       press("in", north(250), 120), "目前定位誤差約 120 公尺，太大無法確認是否在「總部」範圍內；請到窗邊或室外、開啟 Wi-Fi 後再試"},
      {"fence without accuracy", [&] { location(1, "總部", "gps", kLat, kLng, 50); }, press("in", kLat),
       "缺少 GPS 定位精度資訊，無法確認是否在打卡範圍內"},
      {"fence without a position", [&] { location(1, "總部", "gps", kLat, kLng, 50); }, press("in"),
       "請允許瀏覽器取得 GPS 定位後再進行手機打卡"},
      {"open place without a position", [&] { location(1, "隨處", "gps", std::nullopt, std::nullopt, 0); }, press("in"),
       "mobile_gps|1|null|"},
      {"open place with an invalid accuracy", [&] { location(1, "隨處", "gps", std::nullopt, std::nullopt, 0); },
       press("in", kLat, -1), "GPS 定位誤差數值無效"},
      {"outside a fence but an open place exists",
       [&] {
         location(1, "總部", "gps", kLat, kLng, 50);
         // This place has no coordinates, so the expected 300 m can only be the distance to the
         // fence of place 1.
         location(2, "隨處", "gps", std::nullopt, std::nullopt, 0);
       },
       press("in", north(300), 10), "mobile_gps|2|300|"},
      {"bad position", [&] { location(1, "總部", "gps", kLat, kLng, 50); }, press("in", 95, 5), "GPS 座標格式無效"},
      {"network only, client elsewhere", [&] { location(1, "總部", "ip", std::nullopt, std::nullopt, 0, lan); },
       press("in", std::nullopt, std::nullopt, "203.0.113.9"),
       "目前網路（IP 203.0.113.9）不在允許打卡的網路內，請連上指定網路後再試"},
      {"network only, client unknown", [&] { location(1, "總部", "ip", std::nullopt, std::nullopt, 0, lan); },
       press("in", std::nullopt, std::nullopt, "::"), "無法取得目前網路的 IP，不能確認是否在允許打卡的網路內"},
      {"no usable network",
       [&] { location(1, "總部", "ip", std::nullopt, std::nullopt, 0, R"([{"label":"x","cidr":"10.0.0.0/8","enabled":false}])"); },
       press("in"), "管理者尚未設定允許打卡的網路"},
  };
  for (auto& c : cases) {
    // Cases reuse location ids and share one clock minute. Leftover places would clash, and a
    // leftover punch would turn the next acceptance into a same-minute reply.
    exec("DELETE FROM attendance_locations; DELETE FROM punches; DELETE FROM punch_mobile_meta;");
    c.setup();
    auto a = mobile_web_punch(*conn, c.request);
    std::string got = a ? fmt::format("{}|{}|{}|{}", (*a)["source"].get<std::string>(), dump_compact((*a)["location_id"]),
                                      dump_compact((*a)["distance_m"]), (*a)["rule_label"].get<std::string>())
                        : a.error().message;
    EXPECT_EQ(got, c.expect) << c.name;
    // A refusal leaves no row in either table, and an acceptance leaves exactly one in each.
    EXPECT_EQ(text("SELECT count(*) FROM punches"), a ? "1" : "0") << c.name;
    EXPECT_EQ(text("SELECT count(*) FROM punch_mobile_meta"), a ? "1" : "0") << c.name;
  }
}

TEST_F(MobilePunch, OnePunchAndOneMetaRowAndTheSameMinute) {
  location(1, "預設打卡地點", "gps", kLat, kLng, 100);
  // An accuracy of 9.6 is shown rounded as ±10m but stored as 9.6, and the mapped address is shown
  // and stored in its IPv4 form.
  auto a = mobile_web_punch(*conn, press("in", north(12), 9.6, "::ffff:198.51.100.50"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(dump_compact(*a),
            R"({"ok":true,"date":"2027-01-01","time":"08:00","kind":"in","distance_m":12,"accuracy":"±10m",)"
            R"("source":"mobile_gps","ip":"198.51.100.50","rule_label":"","location_id":1,"location_name":"預設打卡地點",)"
            R"("msg":"手機上班打卡成功（2027-01-01 08:00，距離公司約 12 公尺）"})");
  EXPECT_EQ(text("SELECT user_no||'|'||date||'|'||time||'|'||source||'|'||direction FROM punches"),
            "7|2027-01-01|08:00|mobile_gps|in");
  EXPECT_EQ(text("SELECT client_ip||'|'||accuracy||'|'||location_name||'|'||(person_id IS NOT NULL) FROM punch_mobile_meta"),
            "198.51.100.50|9.6|預設打卡地點|1");

  // 08:00:30 is still the minute 08:00. Repeating the same direction succeeds without a new row,
  // while the opposite direction is refused, so the totals below stay at one.
  fake.advance(std::chrono::seconds(30));
  auto again = mobile_web_punch(*conn, press("in", north(12), 9.6));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["msg"], "同一分鐘（2027-01-01 08:00）已有打卡紀錄");
  EXPECT_EQ(refusal(press("out", north(12), 9.6)),
            "同一分鐘（2027-01-01 08:00）已有上班打卡紀錄；若誤按請等候 1 分鐘後重新打卡或申請補登");
  EXPECT_EQ(text("SELECT count(*) FROM punches"), "1");
  EXPECT_EQ(text("SELECT count(*) FROM punch_mobile_meta"), "1");
}

TEST_F(MobilePunch, NetworkMessagesAndLatePunchesOfAClosedMonth) {
  location(1, "總部", "ip", std::nullopt, std::nullopt, 0,
           R"([{"label":"辦公室 Wi-Fi","cidr":"198.51.100.0/24","enabled":true}])");
  exec("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
       "VALUES('2026-12',1,'closed','{}','x',1)");
  fake.set_unix_ms(1798761600000 - 5 * 3600 * 1000);  // 2027-01-01 03:00 local: still December's work day
  auto a = mobile_web_punch(*conn, press("out"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)["msg"], "手機下班打卡成功（2027-01-01 03:00，地點：總部 · 辦公室 Wi-Fi）");
  // The change is filed under the closed month 2026-12, while the punch keeps its calendar date in
  // January.
  EXPECT_EQ(text("SELECT month||'|'||user_no||'|'||punch_date||'|'||punch_time||'|'||source FROM attendance_period_changes"),
            "2026-12|7|2027-01-01|03:00|mobile_ip");
}

TEST_F(MobilePunch, LegacyPlaceIpModeNeverLooksAtGps) {
  // With no rows in the places table and the customized flag removed, the place comes from these
  // settings and the network rules from attendance_ip_rules.
  exec("DELETE FROM app_settings WHERE key='attendance_locations_customized_v1';"
       "INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_mobile_punch_mode','ip'),"
       "('attendance_gps_lat','25'),('attendance_gps_lng','121'),('attendance_gps_radius_m','100');"
       "INSERT INTO attendance_ip_rules(label,cidr) VALUES('公司','198.51.100.0/24');");
  // The request sits on the fence centre with 5 m accuracy, so a fallback to GPS would have
  // accepted it.
  EXPECT_EQ(refusal(press("in", kLat, 5, "203.0.113.9")),
            "目前網路（IP 203.0.113.9）不在允許打卡的網路內，請連上指定網路後再試");
  auto a = mobile_web_punch(*conn, press("in"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)["msg"], "手機上班打卡成功（2027-01-01 08:00，網路：公司）");
  // The legacy place is not a row of attendance_locations, so there is no id to report.
  EXPECT_TRUE((*a)["location_id"].is_null());

  // The earlier punch has to go, or the accepted one below would be answered as a repeat in the
  // same minute. The network rule stays and matches the default address, yet gps mode must ignore
  // it.
  exec("UPDATE app_settings SET value='gps' WHERE key='attendance_mobile_punch_mode'; DELETE FROM punches;");
  EXPECT_EQ(refusal(press("in", north(150), 5)), "目前位置距離公司約 150 公尺，超出允許打卡範圍（100 公尺）");
  // This pair pins the accuracy limit for the 100 m fence: 101 is refused and 100 is accepted,
  // both 50 m from the centre.
  EXPECT_EQ(refusal(press("in", north(50), 101)),
            "目前定位誤差約 101 公尺，太大無法確認是否在公司範圍內；請到窗邊或室外、開啟 Wi-Fi 後再試");
  EXPECT_EQ((*mobile_web_punch(*conn, press("in", north(50), 100)))["distance_m"], 50);
}

TEST_F(MobilePunch, ContextTellsThePageWhatTheButtonNeeds) {
  location(1, "總部", "ip", std::nullopt, std::nullopt, 0,
           R"([{"label":"辦公室 Wi-Fi","cidr":"198.51.100.0/24","enabled":true}])");
  location(2, "外勤", "gps", kLat, kLng, 100);
  exec("INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_locations_customized_v1','1')");
  // The group allows place 1 only, so the context reports one location and mode ip even though a
  // GPS place exists.
  group(true, {1});
  auto c = self_punch_context(*conn, 7, "198.51.100.3").value();
  EXPECT_EQ(dump_compact(c),
            R"({"ok":true,"enabled":true,"mode":"ip","ip":"198.51.100.3","has_rules":true,"ip_match":true,)"
            R"("rule_label":"總部 · 辦公室 Wi-Fi","location_id":1,"location_name":"總部","locations_count":1,"group_name":"門市組"})");
  group(false, {});
  // The group's empty list sets no restriction, so both places count and the mode covers network
  // and GPS, even though the group itself has mobile punching off. The unspecified address matches
  // no rule.
  c = self_punch_context(*conn, 7, "0.0.0.0").value();
  EXPECT_EQ(c["enabled"], false);
  EXPECT_EQ(c["mode"], "ip_or_gps");
  EXPECT_EQ(c["ip_match"], false);
  EXPECT_EQ(c["locations_count"], 2);
}

}  // namespace
}  // namespace veko::attendance_policy
