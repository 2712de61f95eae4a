/*
 * Checks the JSON room overview built from the database: which devices count as rooms, their
 * occupancy, their link state and the order of floors. Each test gets its own database file,
 * inserts device, event and health rows through exec() and room(), then reads the parsed result of
 * overview(). Since devices_overview() works from the rows present at the time of the call, a test
 * can change them and call it again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "server/device_state.h"
#include "support/temp_dir.h"

namespace veko::server {
namespace {

using nlohmann::json;

class RoomsOverview : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec_script(sql)) << sql; }
  // Adds a device with power_saver set to 1, which is what makes it a room. Its key is the ip
  // followed by "@1", the form used in the event and health rows. The arguments are pasted into
  // the SQL as they are, so they must not contain single quotes.
  void room(const std::string& ip, const std::string& area, const std::string& door) {
    exec("INSERT INTO configured_devices(device_key,address,node,name,power_saver,model,area,door_name) VALUES('" + ip +
         "@1','" + ip + "',1,'卡機 " + door + "',1,'H','" + area + "','" + door + "')");
  }
  json overview() {
    auto text = devices_overview(*conn_);
    EXPECT_TRUE(text) << text.error().message;
    return json::parse(text.value_or("{}"));
  }
  // Gives a null JSON value when no room has the key.
  json room_of(const json& doc, const std::string& key) {
    for (const auto& r : doc["rooms"])
      if (r["key"] == key) return r;
    return json();
  }

  // Declared before conn_, so the connection is closed before the directory goes away.
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(RoomsOverview, NoPowerSaverNoRoomsAndNoCounts) {
  exec("INSERT INTO configured_devices(device_key,address,node,name,model) VALUES('10.0.0.1@1','10.0.0.1',1,'a','H')");
  const json doc = overview();
  EXPECT_TRUE(doc["rooms"].empty());
  EXPECT_EQ(doc["counts"], (json{{"total", 0}, {"occupied", 0}, {"vacant", 0}, {"none", 0}, {"offline", 0}}));
  // With no rooms there are no counts to hand out at all, not a set of zeros.
  EXPECT_FALSE(overview_devices_if_allowed(*conn_).has_value());
}

TEST_F(RoomsOverview, RoomStateFollowsTheLatestPowerSaverEvent) {
  room("10.0.0.1", "1F", "101");
  room("10.0.0.2", "1F", "102");
  room("10.0.0.3", "1F", "103");
  exec("INSERT INTO users(user_no,name) VALUES(5,'林小華')");
  // The func_code is the same in all four rows, so the state has to come from the event name. Room
  // 1 has two events and the later one wins. Room 3's event is neither on nor off, so it leaves
  // the state at none, without a time.
  exec("INSERT INTO roveva_events(source_device,node,func_code,event_name,event_time,user_no,name_snapshot) VALUES"
       "('10.0.0.1@1',1,49,'節電器｜關閉','2025-03-01 06:00:00',5,''),"
       "('10.0.0.1@1',1,49,'節電器｜啟動','2025-03-01 07:05:09',0,'陳大文'),"
       "('10.0.0.2@1',1,49,'節電器｜關閉','2025-03-01 08:10:00',5,''),"
       "('10.0.0.3@1',1,49,'節電器｜插拔卡','2025-03-01 09:00:00',5,'')");
  const json doc = overview();
  const json a = room_of(doc, "10.0.0.1@1"), b = room_of(doc, "10.0.0.2@1"), c = room_of(doc, "10.0.0.3@1");
  EXPECT_EQ(a["state"], "occupied");
  // user_no 0 means no user here, so the name comes from the snapshot and user_no is null. The
  // time 07:05:09 is cut to 07:05.
  EXPECT_EQ(a["person"], "陳大文");
  EXPECT_TRUE(a["user_no"].is_null());
  EXPECT_EQ(a["since"], "07:05");
  EXPECT_EQ(b["state"], "vacant");
  // The closing event carries user 5, who has a name, but a vacant room shows nobody.
  EXPECT_EQ(b["person"], "");
  EXPECT_EQ(b["since"], "08:10");
  EXPECT_EQ(c["state"], "none");
  EXPECT_EQ(c["since"], "");
  EXPECT_TRUE(c["event_at"].is_null());
  EXPECT_EQ(doc["counts"], (json{{"total", 3}, {"occupied", 1}, {"vacant", 1}, {"none", 1}, {"offline", 0}}));
  auto counts = overview_devices_if_allowed(*conn_);
  ASSERT_TRUE(counts);
  // Here the counts are the top level of the JSON, not nested under "counts".
  EXPECT_EQ(json::parse(*counts)["total"], 3);
}

TEST_F(RoomsOverview, LinkTakesTheNewerFreshRecordAndIsUnknownWhenHeldOrStale) {
  room("10.0.0.1", "", "a");
  room("10.0.0.2", "", "b");
  room("10.0.0.3", "", "c");
  exec("INSERT INTO event_transport_health(source_device,state,checked_at) VALUES"
       "('10.0.0.1@1','transport_error',datetime('now','-60 seconds')),"
       "('10.0.0.2@1','transport_error',datetime('now','-10 seconds')),"
       "('10.0.0.3@1','response',datetime('now'))");
  // Room 1's probe (30 s old) is newer than its transport error (60 s), so it is online. Room 2's
  // error (10 s) is newer than its probe, so it is offline. Room 3 has a fresh response, but the
  // hold below makes it unknown.
  exec("INSERT INTO device_probe_health(device_key,state,checked_at) VALUES"
       "('10.0.0.1@1','response',strftime('%Y-%m-%d %H:%M:%f','now','-30 seconds')),"
       "('10.0.0.2@1','response',strftime('%Y-%m-%d %H:%M:%f','now','-30 seconds'))");
  exec("INSERT INTO queue_holds(device,reason) VALUES('10.0.0.3@1','advance_not_proven')");
  json doc = overview();
  EXPECT_EQ(room_of(doc, "10.0.0.1@1")["link"], "online");
  EXPECT_EQ(room_of(doc, "10.0.0.2@1")["link"], "offline");
  EXPECT_EQ(room_of(doc, "10.0.0.3@1")["link"], "unknown");
  EXPECT_EQ(doc["counts"]["offline"], 1);

  // Only the transport rows are aged. The probes of rooms 1 and 2 are still about 30 seconds old,
  // yet the link becomes unknown: a recent probe does not make up for a stale transport record.
  exec("UPDATE event_transport_health SET checked_at=datetime('now','-6 minutes')");
  doc = overview();
  for (const auto& r : doc["rooms"]) EXPECT_EQ(r["link"], "unknown") << r["key"];
}

TEST_F(RoomsOverview, FloorsSortNaturallyWithTheUnassignedFloorLast) {
  room("10.0.0.1", "2F", "a");
  room("10.0.0.2", "10F", "b");
  room("10.0.0.3", "", "c");
  room("10.0.0.4", "1F", "d");
  auto floors_of = [&] {
    const json doc = overview();
    std::vector<std::string> floors;
    for (const auto& r : doc["rooms"]) floors.push_back(r["floor"]);
    return floors;
  };
  std::vector<std::string> floors = floors_of();
  // Numbers are compared as numbers; plain text order would put 10F first. An empty area gets the
  // unassigned label and goes last.
  EXPECT_EQ(floors, (std::vector<std::string>{"1F", "2F", "10F", "未分樓層"}));

  exec("INSERT INTO app_settings(key,value) VALUES('rooms_layout','{\"floors\":[\"10F\"],\"floors\":[]}')");
  EXPECT_EQ(floors_of().front(), "1F");  // a layout naming a member twice counts as empty
  exec("UPDATE app_settings SET value='[[\"10F\"],[]]' WHERE key='rooms_layout'");
  const json doc = overview();
  // A floor named in the layout goes ahead of the natural order, and "floors" lists only the
  // floors from the layout.
  EXPECT_EQ(doc["rooms"][0]["floor"], "10F");
  EXPECT_EQ(doc["floors"], json::array({"10F"}));
}

}  // namespace
}  // namespace veko::server
