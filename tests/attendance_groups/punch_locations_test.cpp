// Punch locations: the whole-list save with its messages, the pruned group
// lists and the legacy single-place mirror; the overview.
#include "attendance_groups/punch_locations.h"

#include <gtest/gtest.h>

#include "attendance_groups/punch_overview.h"
#include "attendance_groups/record.h"
#include "attendance_groups/store.h"
#include "attendance_ip/host_state.h"
#include "clock/clock.h"
#include "db/open.h"
#include "db/settings.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_groups {
namespace {

// Saves lists of punch locations as JSON and checks what is refused, what is stored, and what else
// the save changes: the older single-place settings, the IP rule table, and the location lists of
// groups and their history. save() wraps save_punch_locations in an immediate transaction and
// commits only on success, while setting() and text() read the results back from the same
// connection. SetUp empties the tables involved, so counts and sort orders refer to the test's own
// rows. The last test reads locations through punch_network_overview instead.
class Locations : public ::testing::Test {
 protected:
  test::FakeClock fake;  // 2027-01-01 08:00 local
  ScopedClock scoped{fake};
  test::TempDir dir;
  std::optional<db::Connection> conn;

  void SetUp() override {
    auto c = db::open_database(dir.file("l.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    ASSERT_TRUE(conn->exec_script("DELETE FROM attendance_locations; DELETE FROM attendance_groups; "
                                  "DELETE FROM attendance_group_history; DELETE FROM attendance_ip_rules;"));
  }
  // The result is returned either way, so a test can look at the error. A refused list leaves this
  // function without a commit.
  Result<LocationSaveResult> save(const std::string& json) {
    auto tx = db::Transaction::begin(*conn, db::TxMode::Immediate);
    EXPECT_TRUE(tx);
    auto r = save_punch_locations(*conn, OrderedJson::parse(json));
    if (r) {
      EXPECT_TRUE(tx->commit());
    }
    return r;
  }
  std::string setting(const std::string& key) {
    auto v = db::read_setting(*conn, key);
    return v && *v ? **v : "<none>";
  }
  // A failed query gives "?", which then shows up as a plain mismatch in the comparison.
  std::string text(const std::string& sql) { return conn->query_value<std::string>(sql).value_or("?"); }
};

// Faults in the name, mode or coordinates give the place by its position, counted from 1; later
// checks quote its name. Two cases turn on defaults: a GPS place without a radius gets 200 metres
// and so needs coordinates, while radius 0 needs none. In the duplicate network case the bare
// address 2001:db8:1:2::5 is first widened to its /64, and so equals the second entry.
TEST_F(Locations, RefusalsNameThePlaceAndTheEntry) {
  // A valid entry, so that a case using it is refused for something else in its list.
  const std::string ok_rule = R"({"label":"Wi-Fi","cidr":"192.168.1.0/24"})";
  struct Case {
    std::string list, message;
  } cases[] = {
      {R"([{"name":"  "}])", "第 1 個地點：請填地點名稱"},
      {R"([{"name":"A","mode":"ip","ip_rules":[)" + ok_rule + R"(]},{"name":"A","mode":"gps","gps_radius_m":0}])",
       "地點名稱「A」重複"},
      {R"([{"name":"A","mode":"IP"}])", "第 1 個地點：驗證方式無效"},
      {R"([{"name":"A","gps_lat":"north","gps_lng":1}])", "第 1 個地點：座標格式無效"},
      {R"([{"name":"A","gps_lat":true,"gps_lng":1}])", "第 1 個地點：座標格式無效"},
      {R"([{"name":"A","mode":"gps","gps_radius_m":0},{"name":"B","gps_lat":91,"gps_lng":1}])",
       "第 2 個地點：座標超出有效範圍（-90 至 90）"},
      {R"([{"name":"A","gps_lat":25,"gps_lng":-180.5}])", "第 1 個地點：座標超出有效範圍（-180 至 180）"},
      {R"([{"name":"A","gps_lat":25}])", "「A」：請同時填寫緯度與經度"},
      {R"([{"name":"A","gps_lat":25,"gps_lng":121,"gps_radius_m":50001}])", "「A」：GPS 允許半徑需介於 0 至 50,000 公尺"},
      {R"([{"name":"A","mode":"ip","ip_rules":[{"label":"","cidr":"10.0.0.0/8"}]}])",
       "「A」第 1 條網路：請填名稱（例如：辦公室 Wi-Fi）"},
      {R"([{"name":"A","mode":"ip","ip_rules":[)" + ok_rule + R"(,{"label":"x","cidr":"10.0.0.0/7"}]}])",
       "「A」第 2 條網路：「10.0.0.0/7」範圍太大，等於幾乎任何網路都能打卡；IPv4 至少 /8、IPv6 至少 /16"},
      {R"([{"name":"A","mode":"ip","ip_rules":[{"label":"x","cidr":"203.0.113.0/23"}]}])",
       "「A」第 1 條網路：「203.0.113.0/23」範圍太大：公網 IPv4 最寬 /24（例如 203.0.113.0/24），更大的範圍通常是整家電信業者的位址，同一家網路的人在家也能打卡"},
      {R"([{"name":"A","mode":"ip","ip_rules":[{"label":"x","cidr":"2001:db8::/40"}]}])",
       "「A」第 1 條網路：「2001:db8::/40」範圍太大：公網 IPv6 最寬 /48，更大的範圍通常是整家電信業者的位址，同一家網路的人在家也能打卡"},
      {R"([{"name":"A","mode":"ip","ip_rules":[{"label":"x","cidr":"2001:db8:1:2::5"},{"label":"y","cidr":"2001:db8:1:2::/64"}]}])",
       "「A」第 2 條網路：網段 2001:db8:1:2::/64 重複"},
      {R"([{"name":"A","mode":"gps"}])", "「A」已設定 GPS 範圍 200 公尺，請填寫緯度與經度"},
      {R"([{"name":"A","mode":"ip","ip_rules":[{"label":"x","cidr":"10.0.0.0/8","enabled":false}]}])",
       "「A」僅限指定網路打卡，請至少新增一條啟用的網路（IP / CIDR）"},
      {R"([{"name":"A","gps_lat":25,"gps_lng":121,"gps_radius_m":0}])", "「A」需至少設定有效的 GPS 圍欄或一條啟用網路"},
  };
  for (const auto& c : cases) {
    auto r = save(c.list);
    // ASSERT, because the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(r) << c.list;
    EXPECT_EQ(r.error().message, c.message) << c.list;
  }
  // The places P0 to P30 are 31, one over the limit. Names differ and radius 0 needs no
  // coordinates, so the count is the only reason to refuse.
  std::string many = "[";
  for (int i = 0; i < 31; ++i) many += std::string(i ? "," : "") + R"({"name":"P)" + std::to_string(i) + R"(","mode":"gps","gps_radius_m":0})";
  EXPECT_EQ(save(many + "]").error().message, "最多設定 30 個打卡地點");
  // After all these refusals neither a row nor the customized flag may have been written.
  EXPECT_EQ(text("SELECT count(*) FROM attendance_locations"), "0");
  EXPECT_EQ(setting("attendance_locations_customized_v1"), "<none>");
}

TEST_F(Locations, SaveNormalisesAndMirrorsTheLegacySettings) {
  auto r = save(R"([
    {"id":999,"name":" 總部 ","mode":"ip_or_gps","gps_lat":"25.0339641","gps_lng":121.5644,"gps_radius_m":"150",
     "ip_rules":[{"label":"v6","cidr":"2001:db8:1:2::5"},{"label":"host","cidr":"2001:db8:1:2::5/128"},
                 {"label":"net","cidr":"2001:db8:1:3::5/64"},{"label":"off","cidr":"8.8.8.0/20","enabled":false},
                 {"label":"lan","cidr":"192.168.1.77/24"}],
     "devices":[" d1 ","","d1",7,"d2"]},
    {"name":"舊點","mode":"ip","archived_at":"2026-01-01"},
    {"name":"舊點","mode":"ip","archived_at":" 2026-02-01 ","gps_radius_m":-5},
    {"name":"分店","mode":"ip","ip_rules":[{"label":"lan2","cidr":"192.168.1.0/24"}],"gps_radius_m":12.5}
  ])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stored, 4u);
  EXPECT_EQ(r->widened, 1u);
  auto list = load_punch_locations(*conn).value();
  ASSERT_EQ(list.size(), 4u);
  // An id that matches no stored row is not taken over; the place gets a new one.
  EXPECT_NE(list[0].id, 999);
  EXPECT_EQ(list[0].name, "總部");
  // The text 25.0339641 is rounded to six decimals.
  EXPECT_EQ(*list[0].gps_lat, 25.033964);
  EXPECT_EQ(list[0].gps_radius_m, 150);
  EXPECT_EQ(text("SELECT ip_rules_json FROM attendance_locations WHERE sort_order=0"),
            R"([{"label":"v6","cidr":"2001:db8:1:2::/64","enabled":true},{"label":"host","cidr":"2001:db8:1:2::5/128","enabled":true},)"
            R"({"label":"net","cidr":"2001:db8:1:3::/64","enabled":true},{"label":"off","cidr":"8.8.0.0/20","enabled":false},)"
            R"({"label":"lan","cidr":"192.168.1.0/24","enabled":true}])");
  EXPECT_EQ(list[0].devices, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(list[2].archived_at.value(), "2026-02-01");
  // The negative radius of an archived place falls back to 200 instead of blocking the save.
  EXPECT_EQ(list[2].gps_radius_m, 200);
  // 12.5 is not a whole number of metres, so this active place gets 200 too.
  EXPECT_EQ(list[3].gps_radius_m, 200);

  EXPECT_EQ(setting("attendance_locations_customized_v1"), "1");
  EXPECT_EQ(setting("attendance_locations_migrated_v1"), "1");
  // The older settings describe one place and take their values from the first in the list.
  EXPECT_EQ(setting("attendance_mobile_punch_mode"), "ip_or_gps");
  EXPECT_EQ(setting("attendance_gps_lat"), "25.033964");
  EXPECT_EQ(setting("attendance_gps_lng"), "121.5644");
  EXPECT_EQ(setting("attendance_gps_radius_m"), "150");
  // Active non-GPS places only, disabled entries too, each network once.
  EXPECT_EQ(text("SELECT group_concat(label||'='||cidr||'='||enabled, ' ') FROM attendance_ip_rules ORDER BY id"),
            "v6=2001:db8:1:2::/64=1 host=2001:db8:1:2::5/128=1 net=2001:db8:1:3::/64=1 off=8.8.0.0/20=0 "
            "lan=192.168.1.0/24=1");

  // Saving the same rows back updates them in place.
  const auto first_id = list[0].id;
  // The id of a stored row is kept, unlike the 999 above. The other three rows are deleted simply
  // because the list does not name them.
  auto again = save(R"([{"id":)" + std::to_string(first_id) + R"(,"name":"總部","mode":"gps","gps_radius_m":0}])");
  ASSERT_TRUE(again) << again.error().message;
  auto after = load_punch_locations(*conn).value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, first_id);
  EXPECT_EQ(setting("attendance_mobile_punch_mode"), "gps");
  EXPECT_EQ(setting("attendance_gps_radius_m"), "0");
  // A GPS place contributes no networks, so the rules of the previous save must be gone.
  EXPECT_EQ(text("SELECT count(*) FROM attendance_ip_rules"), "0");

  // An empty list is a valid save that deletes every place. The older settings then keep their
  // last values, here mode "gps".
  ASSERT_TRUE(save("[]"));
  EXPECT_EQ(text("SELECT count(*) FROM attendance_locations"), "0");
  EXPECT_EQ(setting("attendance_mobile_punch_mode"), "gps");
  // This is true with an empty table, so the answer does not rest on the number of rows. Code that
  // needs an actual place must look at the list.
  EXPECT_TRUE(punch_locations_exist(*conn).value());
}

// Location 5 is deleted by leaving it out of the saved list. Group 1 goes from [3,5] to [3]; group
// 2 would be left with nothing and keeps [5]. The same pruning has to reach the settings in force
// today and the pending ones of 2027-02-01.
TEST_F(Locations, DeletedLocationsArePrunedFromGroupsAndTheirHistory) {
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO attendance_locations(id,name,mode,gps_radius_m) VALUES(3,'三','gps',0),(5,'五','gps',0),(6,'六','gps',0);"
      "INSERT INTO attendance_groups(id,name,location_ids_json) VALUES(1,'甲','[3,5]'),(2,'乙','[5]'),(4,'丙','[]');"));
  AttendanceGroup a;
  a.id = 1;
  a.name = "甲";
  a.location_ids = {3, 5};
  AttendanceGroup b;
  b.id = 2;
  b.name = "乙";
  b.location_ids = {5};
  // Both rows get the same payload through ?1. It holds two groups, while the table has three.
  ASSERT_TRUE(conn->execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES('2026-12-01',?1),"
                            "('2027-02-01',?1)",
                            attendance_group_to_json({a, b})));
  ASSERT_TRUE(save(R"([{"id":3,"name":"三","mode":"gps","gps_radius_m":0},{"id":6,"name":"六","mode":"gps","gps_radius_m":0}])"));
  EXPECT_EQ(text("SELECT location_ids_json FROM attendance_groups WHERE id=1"), "[3]");
  EXPECT_EQ(text("SELECT location_ids_json FROM attendance_groups WHERE id=2"), "[5]");  // nothing left: kept
  for (const char* date : {"2027-01-01", "2027-02-01"}) {
    auto list = group_settings_on(*conn, date).value();
    // Two groups, not three: the history lists are pruned as they stand and not rebuilt from the
    // group table, which also has group 4.
    ASSERT_EQ(list.size(), 2u) << date;
    EXPECT_EQ(list[0].location_ids, (std::vector<std::int64_t>{3})) << date;
    EXPECT_EQ(list[1].location_ids, (std::vector<std::int64_t>{5})) << date;
  }
  // The past keeps its own lists.
  EXPECT_EQ(group_settings_on(*conn, "2026-12-31").value()[0].location_ids, (std::vector<std::int64_t>{3, 5}));
}

TEST_F(Locations, OverviewShowsTheClientNetworkAndTheLocations) {
  // The host network state is shared by the whole process, so whatever another test left there
  // must be cleared for the nulls expected below.
  attendance_ip::reset_host_network_state();
  ASSERT_TRUE(db::write_setting(*conn, "attendance_mobile_punch_enabled", "1"));
  // The first rule has no "enabled" and must come out as true. The second place's rules are valid
  // JSON but a string instead of an array; it is still listed, with no rules.
  ASSERT_TRUE(conn->exec_script("INSERT INTO attendance_locations(name,mode,ip_rules_json) VALUES('總部','ip',"
                                "'[{\"label\":\"lan\",\"cidr\":\"192.168.1.0/24\"}]');"
                                "INSERT INTO attendance_locations(name,ip_rules_json) VALUES('壞的','\"oops\"');"));
  auto o = punch_network_overview(*conn, "::ffff:192.168.1.20").value();
  EXPECT_EQ(dump_compact(o["client_suggested"]), R"({"cidr":"192.168.1.0/24","label":"內網","kind":"lan","same_as_host":true})");
  EXPECT_EQ(o["client_ip"], "192.168.1.20");
  EXPECT_EQ(o["mobile_punch_enabled"], true);
  EXPECT_EQ(dump_compact(o["host_net"]), R"({"ipv4":null,"ipv6_cidr":null,"updated_secs_ago":null,"error":""})");
  ASSERT_EQ(o["locations"].size(), 2u);
  EXPECT_EQ(dump_compact(o["locations"][0]["ip_rules"]), R"([{"label":"lan","cidr":"192.168.1.0/24","enabled":true}])");
  EXPECT_TRUE(o["locations"][1]["ip_rules"].empty());
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "customized", "mobile_punch_enabled", "client_ip", "client_suggested",
                                            "host_net", "locations", "devices"}));
  // The unspecified address counts as no client at all: empty text and no suggestion.
  auto none = punch_network_overview(*conn, "0.0.0.0").value();
  EXPECT_EQ(none["client_ip"], "");
  EXPECT_TRUE(none["client_suggested"].is_null());
}

}  // namespace
}  // namespace veko::attendance_groups
