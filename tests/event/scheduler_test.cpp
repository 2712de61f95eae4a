/*
 * Checks the scheduler's rules for times, settings and digest text with plain values; no database
 * is opened here. Setting strings become a clock-sync plan, and the plan's slots are then tested
 * against a time of day. The digest tests cover the hour from which it may run and the text built
 * from the exception rows.
 */
#include "event/scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace veko::event {
namespace {

// Seconds since midnight: at(8, 9, 50) is 28800 + 540 + 50 = 29390.
std::uint32_t at(unsigned h, unsigned m, unsigned s) {
  return h * 3600 + m * 60 + s;
}

TEST(Scheduler, PlannedSlotIsDueForTenMinutesFromItsTime) {
  // A slot must be exactly HH:MM and in range, so 8:00 and 24:00 never match. The window doesn't
  // cross midnight: 23:55 is due at 23:59 but not at 00:01, six minutes after it.
  struct Case {
    std::string_view slot;
    std::uint32_t now;
    bool due;
  } cases[] = {
      {"08:00", at(8, 0, 10), true},  {"08:00", at(8, 9, 50), true},
      {"08:00", at(8, 10, 5), false}, {"08:00", at(7, 59, 59), false},
      {"23:55", at(23, 59, 0), true}, {"23:55", at(0, 1, 0), false},
      {"8:00", at(8, 0, 10), false},  {"00:00", at(0, 0, 0), true},
      {"24:00", at(0, 0, 0), false},  {"08:60", at(8, 30, 0), false},
      {"", at(8, 0, 0), false},       {"08:00x", at(8, 0, 0), false},
  };
  for (const auto& c : cases) {
    // Derived from the same second count so that both arguments agree: 29390 / 60 is 489, and 489
    // % 60 gives minute 9 of hour 8.
    std::string hhmm = fmt::format("{:02}:{:02}", c.now / 3600, c.now / 60 % 60);
    EXPECT_EQ(clock_slot_due(c.slot, hhmm, c.now), c.due) << c.slot << " at " << hhmm;
  }
}

TEST(Scheduler, DueSlotsFollowPlanOrderAndTheSwitch) {
  // The empty entry between the commas is dropped, and the written order is kept rather than
  // sorted.
  ClockSyncSettings plan = clock_sync_settings_from("1", std::nullopt, "12:05,,12:00,13:00");
  EXPECT_EQ(plan.times, (std::vector<std::string>{"12:05", "12:00", "13:00"}));
  // The two slots are 60 and 360 seconds old, both within ten minutes, while 13:00 is still ahead.
  EXPECT_EQ(due_clock_slots(plan, "12:06", at(12, 6, 0)),
            (std::vector<std::string>{"12:05", "12:00"}));
  plan.enabled = false;
  EXPECT_TRUE(due_clock_slots(plan, "12:06", at(12, 6, 0)).empty());
}

TEST(Scheduler, ClockSyncSettingsReadOnlyExactOne) {
  // Absent and empty times differ: no value gives the default 00:00, an empty one gives no slots.
  // An absent enabled counts as on, yet a stored "true" is off. Entries aren't trimmed, so "
  // 07:30" keeps its space.
  struct Case {
    std::optional<std::string> enabled, startup, times;
    bool want_enabled, want_startup;
    std::vector<std::string> want_times;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true, false, {"00:00"}},
      {"0", "1", "", false, true, {}},
      {"true", "yes", "07:30", false, false, {"07:30"}},
      {"1", "1", " 07:30", true, true, {" 07:30"}},
  };
  for (const auto& c : cases) {
    auto s = clock_sync_settings_from(c.enabled, c.startup, c.times);
    EXPECT_EQ(s.enabled, c.want_enabled) << c.enabled.value_or("<none>");
    EXPECT_EQ(s.startup, c.want_startup) << c.startup.value_or("<none>");
    EXPECT_EQ(s.times, c.want_times) << c.times.value_or("<none>");
  }
}

TEST(Scheduler, YearGateOpensIn2026) {
  EXPECT_FALSE(clock_year_trusted(2025));
  EXPECT_TRUE(clock_year_trusted(2026));
  EXPECT_FALSE(clock_year_trusted(1970));
}

TEST(Scheduler, DigestWaitsForNine) {
  EXPECT_FALSE(digest_time_reached(at(8, 59, 59)));
  EXPECT_TRUE(digest_time_reached(at(9, 0, 0)));
  EXPECT_TRUE(digest_time_reached(at(9, 0, 30)));
}

TEST(Scheduler, DigestBodyCountsOpenRowsAndListsThirty) {
  std::vector<DigestRow> rows;
  const char* kinds[] = {"late_early", "missing", "late_punch"};
  for (int i = 0; i < 45; ++i)
    rows.push_back({true, kinds[i % 3], fmt::format("人{}", i), i + 1, "標籤", "原因"});
  // A row whose flag is false must neither raise the count of 45 nor bring its kind into the
  // heading.
  rows.push_back({false, "absent", "已處理", 99, "曠職", "x"});
  auto body = digest_body(rows);
  ASSERT_TRUE(body);
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    auto nl = body->find('\n', start);
    // On the last line nl is npos, and the huge length that results makes substr take the rest.
    lines.push_back(body->substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // One heading, thirty rows and a closing line for the other 45 - 30 = 15.
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines[0], "共 45 筆：缺卡 15、遲到早退 15、月結後新打卡 15");
  EXPECT_EQ(lines[1], "・人0（#1）標籤：原因");
  EXPECT_EQ(lines[30], "・人29（#30）標籤：原因");
  EXPECT_EQ(lines[31], "……另有 15 筆，請到「考勤 → 月度核對」查看");
}

TEST(Scheduler, DigestWithoutOpenRowsHasNoBody) {
  EXPECT_FALSE(digest_body({}));
  EXPECT_FALSE(digest_body({{false, "missing", "a", 1, "缺卡", "r"}}));
  EXPECT_EQ(digest_title("2027-03-01"), "2027-03-01 考勤異常摘要");
}

}  // namespace
}  // namespace veko::event
