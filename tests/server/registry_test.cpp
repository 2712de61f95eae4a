/*
 * Checks how controllers are seeded into the database, listed and given a model, how ping output
 * is turned into a time, how a controller's series is found over the wire, and how the card
 * display setting is stored. The database tests work on a fresh file or an in-memory database and
 * look at the rows directly with SQL. Series detection runs against simulators, whose logs show
 * which commands were used.
 */
#include <gtest/gtest.h>

#include "db/open.h"
#include "server/card_format_setting.h"
#include "server/registry.h"
#include "server/transport.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko::server {
namespace {

using namespace std::chrono_literals;

db::Connection registry_db(const test::TempDir& dir) {
  auto c = db::open_database(dir.file("veko.sqlite"));
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return std::move(*c);
}

TEST(Registry, SeedsOnceAndListsActiveDevicesByKey) {
  test::TempDir dir;
  auto conn = registry_db(dir);
  // 0 and 255 lie just outside 1 to 254. The valid first entry must not be stored either: the
  // count of 0 shows that one bad node rejects the whole list.
  for (unsigned bad : {0u, 255u}) {
    auto r = seed_start_device(conn, {{"10.0.0.1:1621", 1}, {"10.0.0.2:1621", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "啟動參數站號須為 1~254");
    EXPECT_EQ(*conn.query_value<std::int64_t>("SELECT COUNT(*) FROM configured_devices"), 0);
  }
  ASSERT_TRUE(seed_start_device(conn, {{"10.0.0.9:1621", 1}, {"10.0.0.10:1621", 2}, {"10.0.0.11:1621", 3}}));
  ASSERT_TRUE(seed_start_device(conn, {{"10.0.0.12:1621", 1}}));  // meta row present: nothing added
  ASSERT_TRUE(conn.execute("UPDATE configured_devices SET retired_at='2026-01-01' WHERE node=3"));
  auto list = list_active_devices(conn);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<ActiveDevice>{{"10.0.0.10:1621", 2}, {"10.0.0.9:1621", 1}}));
  EXPECT_EQ(*conn.query_value<std::string>("SELECT name FROM configured_devices WHERE node=2"), "站號 2");

  ASSERT_TRUE(conn.execute("UPDATE configured_devices SET model='H' WHERE node=2"));
  EXPECT_EQ(device_model(conn, "10.0.0.10:1621@2"), "H");
  // A key with no row falls back to E.
  EXPECT_EQ(device_model(conn, "10.0.0.99:1621@1"), "E");
}

TEST(Registry, PingOutputParsing) {
  // Times are rounded to whole milliseconds: 0.847 gives 1 and 12.5 gives 13, while "<1ms" counts
  // as 0. Output without a time gives no value, which is different from 0.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"PING x\n64 bytes from 1.2.3.4: icmp_seq=1 ttl=64 time=0.847 ms\n", 1},
      {"Reply from 1.2.3.4: bytes=32 time<1ms TTL=128\n", 0},
      {"64 bytes from 1.2.3.4: icmp_seq=1 ttl=64 time=12.5 ms\n", 13},
      {"Request timed out.\n", std::nullopt},
      {"64 bytes: TTL=64 no time here\n", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(parse_ping_output(out), want) << out;
  // Only a bare IP is accepted: option-like text, a host name, an empty string and an address with
  // a port all get the same error.
  for (const char* bad : {"-c", "controller.local", "", "10.0.0.1:1621"})
    EXPECT_EQ(ping_device(bad).error().message, "卡機位址不是有效的 IP") << bad;
  auto loop = ping_device("127.0.0.1");
  ASSERT_TRUE(loop) << loop.error().message;
  // The outer result says that the ping could be run, the inner optional that a time came back.
  EXPECT_TRUE(loop->has_value());
}

TEST(Registry, DetectsSeriesFromTwoReadOnlyFrames) {
  sim::ControllerSim e(sim::Series::E, 3), h(sim::Series::H, 3), other(sim::Series::E, 3);
  ASSERT_TRUE(e.start() && h.start() && other.start());
  // 0xC4 is the first value past the C0 to C3 range.
  other.with_state([](sim::SimState& s) { s.options[0] = 0xC4; });
  EXPECT_EQ(detect_series(e.address(), 3, 300ms), (SeriesInfo{"E", "AR-829Ev5/837E（型別 0xC2）"}));
  EXPECT_EQ(detect_series(h.address(), 3, 300ms), (SeriesInfo{"H", "AR-721H／727H（H 系列）"}));
  // A type byte outside C0..C3 falls through to the memory probe, which an E answers too.
  EXPECT_EQ(detect_series(other.address(), 3, 300ms), (SeriesInfo{"H", "AR-721H／727H（H 系列）"}));
  EXPECT_EQ(detect_series(e.address(), 4, 100ms), std::nullopt);  // nobody at node 4
  for (const auto& s : {&e, &h}) {
    for (const auto& f : s->received()) EXPECT_EQ(f[3], 0x12);  // read-only
  }
}

TEST(CardFormat, SettingRoundTrip) {
  auto c = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c);
  EXPECT_FALSE(read_card_display_format(*c));  // no table: read error counts as wg34
  // Opened directly and not through open_database, so the table has to be created by hand. Without
  // a row the format still reads as false.
  ASSERT_TRUE(c->exec_script("CREATE TABLE app_settings(key TEXT PRIMARY KEY, value TEXT)"));
  EXPECT_FALSE(read_card_display_format(*c));
  ASSERT_TRUE(save_card_display_format(*c, true));
  EXPECT_TRUE(read_card_display_format(*c));
  // Spaces around the stored value must not change how it is read.
  ASSERT_TRUE(c->execute("UPDATE app_settings SET value=' aba10 ' WHERE key='card_display_format'"));
  EXPECT_TRUE(read_card_display_format(*c));
  ASSERT_TRUE(save_card_display_format(*c, false));
  // The query has no WHERE clause; saving again replaces the row under the same key.
  EXPECT_EQ(*c->query_value<std::string>("SELECT value FROM app_settings"), "wg34");
}

}  // namespace
}  // namespace veko::server
