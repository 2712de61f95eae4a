/*
 * Checks calendar arithmetic, local time and attendance days. Tests that depend on the present
 * time install a FakeClock through ScopedClock, so "now" is a chosen UTC millisecond and local
 * results are that instant plus eight hours. The rest pass dates and deltas straight in and look
 * at the value or the exact overflow text.
 */
#include <gtest/gtest.h>

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "support/fake_clock.h"

namespace veko {
namespace {

TEST(DateTime, DayNumbersAndWeekdays) {
  // Days count from 1970-01-01 and may be negative; weekdays run from Monday as 0, so that
  // Thursday gives 3.
  const struct {
    int y;
    unsigned m, d;
    std::int32_t days;
    unsigned weekday;
  } cases[] = {{1970, 1, 1, 0, 3}, {2000, 2, 29, 11016, 1}, {2026, 1, 4, 20457, 6}, {1969, 12, 31, -1, 2}};
  for (const auto& c : cases) {
    auto d = date_from_ymd(c.y, c.m, c.d);
    ASSERT_TRUE(d) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(d->days, c.days) << c.y;
    EXPECT_EQ(weekday_of(*d), c.weekday) << c.y;
    EXPECT_EQ(d->year(), c.y);
    EXPECT_EQ(d->month(), c.m);
    EXPECT_EQ(d->day(), c.d);
  }
  EXPECT_FALSE(date_from_ymd(2025, 2, 29));
  EXPECT_TRUE(date_from_ymd(2024, 2, 29));
  EXPECT_FALSE(date_from_ymd(1900, 2, 29));
  EXPECT_FALSE(date_from_ymd(262143, 1, 1));
  // A negative count is refused, although day -1 is itself a valid date in the table above.
  EXPECT_FALSE(date_plus_days(NaiveDate{0}, -1));
}

TEST(DateTime, LocalTimeIsAlwaysUtcPlusEight) {
  test::FakeClock fake(1767283200000);  // 2026-01-01T16:00:00Z
  ScopedClock scoped(fake);
  auto now = now_utc();
  ASSERT_TRUE(now);
  EXPECT_EQ(render_to_string(renderable(to_local(*now)), "%Y-%m-%d %H:%M:%S"), "2026-01-02 00:00:00");
  EXPECT_EQ(today_text(), "2026-01-02");

  // 2026-03-01 08:00:00 local is 00:00 UTC.
  fake.set_unix_ms(1772323200000);
  EXPECT_EQ(clock_drift_of(26, 3, 1, 8, 0, 30), 30);
  EXPECT_EQ(clock_drift_of(26, 13, 1, 8, 0, 30), std::nullopt);
}

// Fault: a controller exactly 3 s ahead read as 2 s whenever the host's time had a fraction.
TEST(DateTime, ClockDriftComparesWholeSecondsOfTheHost) {
  // Local host time 2026-03-01 08:00:00.500 is 08:00:00 for the comparison.
  test::FakeClock fake(1772323200500);
  // 08:00:03 less 08:00:00.500 is 2.5 s, which would truncate to 2; dropping the host's fraction
  // first gives 3.
  ScopedClock scoped(fake);
  const struct {
    unsigned hour, minute, second;
    std::int64_t drift;
  } cases[] = {{8, 0, 30, 30}, {8, 0, 3, 3}, {8, 0, 1, 1}, {8, 0, 0, 0}, {7, 59, 59, -1}, {7, 59, 57, -3}, {7, 59, 30, -30}};
  for (const auto& c : cases)
    EXPECT_EQ(clock_drift_of(26, 3, 1, c.hour, c.minute, c.second), c.drift) << c.minute << ":" << c.second;
}

TEST(DateTime, AttendanceDayCutoff) {
  const auto day = *date_from_ymd(2026, 3, 2);
  // The cutoff minute still belongs to the day before: 03:59 gives March 1, 04:00 gives March 2.
  const std::pair<unsigned, const char*> cases[] = {{3 * 3600 + 59 * 60, "2026-03-01"}, {4 * 3600, "2026-03-02"}};
  for (auto [secs, want] : cases) EXPECT_EQ(*attendance_day_of({day, {secs, 0}}, "03:59"), want) << secs;
}

TEST(DateTime, OverflowTextsOfTheUncheckedOperators) {
  EXPECT_EQ(days_delta(std::int64_t{1} << 60).error().message, "TimeDelta::days out of bounds");
  EXPECT_TRUE(days_delta(1000));
  const NaiveDate last = *date_from_ymd(262142, 12, 31);
  EXPECT_EQ(date_plus(last, *days_delta(1)).error().message, "`NaiveDate + TimeDelta` overflowed");
  EXPECT_EQ(datetime_plus({last, {86399, 0}}, *seconds_delta(1)).error().message,
            "`NaiveDateTime + TimeDelta` overflowed");
  // Subtraction borrows across midnight: day 0 at 00:00:00 becomes day -1 at second 86399.
  auto back = datetime_minus({NaiveDate{0}, {0, 0}}, *seconds_delta(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->date.days, -1);
  EXPECT_EQ(back->time.secs, 86399u);
}

}  // namespace
}  // namespace veko
