/*
 * Pins down the rules for zone rows beneath the editing operations. The first two tests feed
 * hand-built Zone vectors to the row check and the chain walk, and compare exact messages or
 * members. The third evaluates zones at a given second and day, with holidays and the h flag in
 * play. The last writes through the database and reads the row back both as JSON and as records,
 * so the stored form and the loader must agree.
 */
#include <gtest/gtest.h>

#include "clock/datetime.h"
#include "tz_fixture.h"

namespace veko::timezones {
namespace {

using test::plain_zone;

TEST(ZoneRows, RefusalsNameTheFirstBrokenRow) {
  Zone good = plain_zone(1, 0, {480, 1080});
  // Changes a fresh copy of good, so a case differs from the accepted row in one respect only.
  auto with = [&](auto change) {
    Zone z = good;
    change(z);
    return std::vector<Zone>{z};
  };
  struct Case {
    std::string what;
    std::vector<Zone> zones;
    std::string error;  // empty: accepted
  } cases[] = {
      {"one zone", {good}, ""},
      {"closed day", with([](Zone& z) {
         z.days[3] = {0, 0};
       }),
       ""},
      {"duplicate", {good, good}, "時段編號需為不重複的 1～63"},
      {"zero", with([](Zone& z) { z.idx = 0; }), "時段編號需為不重複的 1～63"},
      {"64", with([](Zone& z) { z.idx = 64; }), "時段編號需為不重複的 1～63"},
      {"41 characters", with([](Zone& z) { z.name = std::string(41 * 3, 'a').substr(0, 41); }),
       "時段 1 的名稱、等級、連結或每日時間無效"},
      {"40 wide characters", with([](Zone& z) {
         // The limit of 40 counts characters, not bytes: this name is 40 × 3 = 120 bytes in UTF-8
         // and still passes.
         z.name.clear();
         for (int i = 0; i < 40; ++i) z.name += "時";
       }),
       ""},
      {"level 64", with([](Zone& z) { z.level = 64; }), "時段 1 的名稱、等級、連結或每日時間無效"},
      {"link 128", with([](Zone& z) { z.link = 128; }), "時段 1 的名稱、等級、連結或每日時間無效"},
      {"end before start", with([](Zone& z) {
         z.days[0] = {600, 500};
       }),
       "時段 1 的名稱、等級、連結或每日時間無效"},
      {"minute 1440", with([](Zone& z) {
         z.days[0] = {0, 1440};
       }),
       "時段 1 的名稱、等級、連結或每日時間無效"},
      {"six days", with([](Zone& z) { z.days.pop_back(); }),
       "時段 1 的名稱、等級、連結或每日時間無效"},
      {"dangling link", with([](Zone& z) { z.link = 9; }), "連結到不存在的時段 9"},
      {"loop", {plain_zone(1, 2, {0, 0}), plain_zone(2, 1, {0, 0})}, "時段 1 形成循環連結"},
      {"END and FREE",
       {plain_zone(1, 127, {0, 0}), plain_zone(2, 64, {0, 0}), plain_zone(3, 0, {0, 0})},
       ""},
  };
  for (const auto& c : cases) {
    auto r = validate_zone_rows(c.zones);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.what;
  }
}

// resolve_zone_chain turns a fault into an error, while zone_chain returns the members reached
// before it: 5 and 6 for the loop, 7 alone for the link to the missing 40.
TEST(ZoneChain, FollowsLinksAndStopsAtTheFirstFault) {
  std::vector<Zone> zones{plain_zone(1, 2, {0, 0}),   plain_zone(2, 3, {0, 0}),
                          plain_zone(3, 127, {0, 0}), plain_zone(5, 6, {0, 0}),
                          plain_zone(6, 5, {0, 0}),   plain_zone(7, 40, {0, 0})};
  EXPECT_EQ(resolve_zone_chain(zones, 1).value(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(resolve_zone_chain(zones, 0).value().empty());
  EXPECT_EQ(resolve_zone_chain(zones, 5).error().message, "時段 5 形成循環連結");
  EXPECT_EQ(zone_chain(zones, 5), (std::vector<std::uint8_t>{5, 6}));
  EXPECT_EQ(resolve_zone_chain(zones, 7).error().message, "連結到不存在的時段 40");
  EXPECT_EQ(zone_chain(zones, 7), (std::vector<std::uint8_t>{7}));
}

TEST(ZoneOpenNow, IntervalsChainsHolidaysAndTheHLimit) {
  const std::int32_t wednesday = date_from_ymd(2026, 12, 16)->days;
  const std::int32_t sunday = date_from_ymd(2026, 12, 20)->days;
  // Seconds since midnight, while intervals are in minutes: 17:59:59 is 64799, still minute 1079
  // and before the end 1080, whereas 18:00 is shut. An end of 1439 still covers 23:59:30.
  auto at = [](unsigned h, unsigned m, unsigned s = 0) { return h * 3600 + m * 60 + s; };
  // A set h flag shuts a chain that reaches zone 12 or 14, so 5 is shut at 09:00 although its own
  // interval covers it. A loop is shut as a whole: 11 is open all day, yet 10, which links to it,
  // is not.
  std::vector<Zone> zones{plain_zone(1, 0, {0, 1439}),        plain_zone(2, 0, {480, 1080}),
                          plain_zone(3, 0, {0, 0}),           plain_zone(4, 0, {0, 60}),
                          plain_zone(5, 14, {480, 1080}),     plain_zone(14, 0, {0, 1439}),
                          plain_zone(12, 0, {0, 1439}),       plain_zone(8, 9, {0, 0}),
                          plain_zone(9, 0, {600, 700}, true), plain_zone(10, 11, {0, 0}),
                          plain_zone(11, 10, {0, 1439}),      plain_zone(20, 0, {900, 800})};
  zones.push_back(plain_zone(21, 0, {0, 0}));
  zones.back().days[0] = {480, 1080};  // Sundays only
  // On a listed holiday only zones with the pass count. 8 links to 9, which has it and runs 600 to
  // 700, so 10:30 (630) is open and 12:00 (720) is not. The last case uses the Wednesday a week
  // earlier, no holiday, to test the weekday alone.
  const std::vector<std::int32_t> holidays{wednesday};
  struct Case {
    std::string what;
    unsigned zone;
    bool h;
    std::uint32_t second;
    std::int32_t day;
    bool open;
  } cases[] = {
      {"zone 0", 0, false, at(3, 0), sunday, true},
      {"whole day at 23:59:30", 1, false, at(23, 59, 30), sunday, true},
      {"08:00 opens", 2, false, at(8, 0), sunday, true},
      {"17:59 opens", 2, false, at(17, 59, 59), sunday, true},
      {"18:00 shut", 2, false, at(18, 0), sunday, false},
      {"closed day", 3, false, at(12, 0), sunday, false},
      {"[0, 60] at 00:00", 4, false, at(0, 0), sunday, true},
      {"no row", 30, false, at(12, 0), sunday, false},
      {"loop", 10, false, at(12, 0), sunday, false},
      {"start after end", 20, false, at(12, 0), sunday, false},
      {"chain to a later zone", 5, false, at(3, 0), sunday, true},
      {"H: zone 12", 12, true, at(12, 0), sunday, false},
      {"H: 5 links to 14", 5, true, at(9, 0), sunday, false},
      {"E: zone 12", 12, false, at(12, 0), sunday, true},
      {"holiday skips zone without pass", 2, false, at(9, 0), wednesday, false},
      {"holiday chain: pass zone admits", 8, false, at(10, 30), wednesday, true},
      {"holiday chain: outside pass zone", 8, false, at(12, 0), wednesday, false},
      {"Sunday-only rule on Sunday", 21, false, at(9, 0), sunday, true},
      {"Sunday-only rule on Wednesday", 21, false, at(9, 0), wednesday - 7, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(time_zone_open_now(zones, holidays, c.zone, c.h, c.second, c.day), c.open) << c.what;
}

class TzTable : public test::TzDb {};

TEST_F(TzTable, SavedRowsReadBackAsFourteenNumbersAndJson) {
  TimeZone tz;
  tz.link = 127;
  tz.level = 3;
  tz.holiday_pass = true;
  tz.days[0] = {480, 1080};
  ASSERT_TRUE(save_time_zone_rows(conn(), 2, "日\"班", tz));
  tz.level = 4;
  ASSERT_TRUE(save_time_zone_rows(conn(), 2, "日\"班", tz));  // upsert keeps one row
  // Level 4 shows that the second save replaced the first, and the quote in the name has to come
  // out escaped for the JSON to stay valid.
  EXPECT_EQ(
      load_time_zone_rows(conn()).value(),
      R"([{"idx":2,"name":"日\"班","holiday_pass":true,"link":127,"level":4,"days":"480,1080,0,0,0,0,0,0,0,0,0,0,0,0"}])");
  auto zones = event::load_zone_records(conn()).value();
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(to_time_zone(zones[0]).days, tz.days);
}

}  // namespace
}  // namespace veko::timezones
