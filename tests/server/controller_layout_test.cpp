// What the controller operations write, decoded by the simulator's own record
// layouts: a field in the wrong byte shows here even when the server's read-back
// agrees with its own writer.
#include <gtest/gtest.h>

#include "server/operations.h"
#include "support/fake_clock.h"
#include "support/simulator/controller_sim.h"

namespace veko::server {
namespace {

using namespace std::chrono_literals;

// The fake clock is declared before the ScopedClock that refers to it, so it outlives that
// reference. Each test picks its series through start, which must run before addr or ctrl is used.
class LayoutTest : public ::testing::Test {
 protected:
  void start(sim::Series s) {
    ctrl = std::make_unique<sim::ControllerSim>(s, 1);
    ASSERT_TRUE(ctrl->start());
    addr = ctrl->address();
  }
  // Short timeouts keep a missing reply from stalling the run. TearDown passes an empty value so
  // that they do not carry over to later tests.
  void SetUp() override { set_link_timeouts({200ms, 200ms}); }
  void TearDown() override { set_link_timeouts({}); }

  test::FakeClock fake;
  ScopedClock scoped{fake};
  std::unique_ptr<sim::ControllerSim> ctrl;
  std::string addr;
};

// Each day gets a different pair, so a record whose days are shifted or swapped cannot decode to
// the same value.
TimeZone zone(bool holiday_pass, std::uint8_t link, std::uint8_t level) {
  TimeZone tz;
  tz.holiday_pass = holiday_pass;
  tz.link = link;
  tz.level = level;
  tz.days = {{{0, 0}, {480, 1080}, {510, 720}, {780, 1020}, {1, 2}, {600, 1439}, {0, 1439}}};
  return tz;
}

// Builds the expected zone field by field. The link is passed separately because the E series may
// hold a different one from the one requested.
sim::Zone decoded(const TimeZone& tz, std::uint8_t link) {
  sim::Zone z;
  z.holiday_pass = tz.holiday_pass;
  z.link = link;
  z.level = tz.level;
  for (std::size_t d = 0; d < 7; ++d) z.days[d] = tz.days[d];
  return z;
}

// Links above 64 are stored as 64: 70 becomes 64, while 64 and 12 stay as they are. The write must
// still report Verified, so its read-back has to compare with the limited value.
TEST_F(LayoutTest, ETimeZoneRecordAsTheControllerKeepsIt) {
  start(sim::Series::E);
  struct Case {
    std::uint8_t index;
    TimeZone tz;
    std::uint8_t link;  // as the controller holds it: at most 64
  } cases[] = {
      {5, zone(true, 70, 2), 64},
      {6, zone(false, 64, 0), 64},
      {63, zone(true, 0, 3), 0},
      {1, zone(false, 12, 1), 12},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(write_timezones_e(addr, 1, c.index, c.tz), WriteOutcome::Verified) << int(c.index);
    ctrl->with_state([&](sim::SimState& s) {
      ASSERT_TRUE(s.zones_e.contains(c.index)) << int(c.index);
      EXPECT_EQ(sim::decode_zone(s.zones_e.at(c.index)), decoded(c.tz, c.link)) << int(c.index);
    });
  }
}

TEST_F(LayoutTest, EHolidayTableIsTheDatesThenUnusedPairs) {
  start(sim::Series::E);
  // The dates are out of calendar order on purpose to the check: the table must keep the order
  // given.
  const std::vector<MonthDay> three{{12, 25}, {1, 1}, {2, 28}};
  ASSERT_EQ(write_holidays_e(addr, 1, three), WriteOutcome::Verified);
  ctrl->with_state([&](sim::SimState& s) {
    EXPECT_EQ(sim::holidays_of_table(s.holidays_e), three);
    // Three dates take two bytes each, 6 in all, and the other 234 bytes of the 240-byte table
    // must be 0xFF.
    EXPECT_EQ(std::count(s.holidays_e.begin() + 6, s.holidays_e.end(), 0xFF), 234);
  });

  std::vector<MonthDay> full;
  // Twelve months of ten days give 120 dates, exactly 240 bytes, so the full table leaves no
  // unused pair to mark its end.
  for (std::uint8_t m = 1; m <= 12; ++m)
    for (std::uint8_t d = 1; d <= 10; ++d) full.emplace_back(m, d);
  ASSERT_EQ(write_holidays_e(addr, 1, full), WriteOutcome::Verified);
  ctrl->with_state([&](sim::SimState& s) { EXPECT_EQ(sim::holidays_of_table(s.holidays_e), full); });
}

TEST_F(LayoutTest, EPersonRecordAsTheControllerKeepsIt) {
  start(sim::Series::E);
  CtrlUser u;
  // The multi-byte values have unequal bytes, so a swapped byte order shows up. The door mask
  // 0x8001 sets the highest and the lowest bit, which catches a mask that is cut or reversed.
  u.user_addr = 0x0102;
  u.card_tag = 0x0012D687;
  u.pin = 0x1234;
  u.roveva_mode = 3;
  u.zone = 45;
  u.doors = 0x8001;
  u.expire = {27, 12, 31};
  u.zone2 = 9;
  u.patrol = u.card_fp_omit = u.guest = u.antipassback = true;
  const auto r = upload_user_e(addr, 1, u, "王小明");
  ASSERT_EQ(r.person, UploadResult::Check::Verified);
  ASSERT_EQ(r.name, UploadResult::Check::Verified);
  // The expected record uses the simulator's own type and is compared whole, so a stray bit in a
  // field the test leaves at its default also fails.
  sim::PersonE want;
  want.card = u.card_tag;
  want.pin = u.pin;
  want.mode = 3;
  want.patrol = want.card_fp_omit = want.guest = want.antipassback = true;
  want.zone = 45;
  want.doors = 0x8001;
  want.expire = {27, 12, 31};
  want.zone2 = 9;
  ctrl->with_state([&](sim::SimState& s) {
    ASSERT_TRUE(s.users_e.contains(0x0102));
    EXPECT_EQ(sim::decode_person_e(s.users_e.at(0x0102)), want);
    // The name is stored as Big5, two bytes for each of its three characters. The second byte of
    // the middle one is 0x70, an ASCII letter, so the bytes cannot be handled one character at a
    // time.
    EXPECT_EQ(sim::name_bytes(s.names.at(0x0102)), "\xA4\xFD\xA4\x70\xA9\xFA");
  });
}

// The H series keeps link 100 unchanged, where the E series stops at 64.
TEST_F(LayoutTest, HZoneAndHolidayBlocksInMemory) {
  start(sim::Series::H);
  const TimeZone tz = zone(true, 100, 2);
  ASSERT_EQ(write_timezone_h(addr, 1, 3, tz), WriteOutcome::Verified);
  const std::vector<MonthDay> dates{{1, 1}, {12, 25}, {2, 28}};
  ASSERT_EQ(write_holidays_h(addr, 1, dates, dates.size()), WriteOutcome::Verified);
  ctrl->with_state([&](sim::SimState& s) {
    // Zone records lie 32 bytes apart, so index 3 starts 96 bytes past the base. The first 30
    // bytes are the zone and the last two must be zero.
    const auto at = s.memory.begin() + sim::kZoneBaseH + 32 * 3;
    EXPECT_EQ(sim::decode_zone(std::span<const std::uint8_t>(&*at, 30)), decoded(tz, 100));
    EXPECT_EQ(at[30], 0);
    EXPECT_EQ(at[31], 0);
    std::array<std::uint8_t, 240> block;
    std::copy_n(s.memory.begin() + sim::kHolidayBlockH, 240, block.begin());
    EXPECT_EQ(sim::holidays_of_block(block), dates);
    // Unused date pairs are zero here, not 0xFF as in the E table.
    EXPECT_EQ(std::count(block.begin() + 6, block.end(), 0), 234);
  });
}

}  // namespace
}  // namespace veko::server
