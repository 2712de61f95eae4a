/*
 * Checks how time zones and holidays are read from the database, digested, written to a simulated
 * controller and recorded as applied. Plain tests call the functions directly, while the
 * ApplyConfig tests use a temporary database and a fake clock. Digests link the parts: those
 * pinned in the first test must turn up in device_config_applied after a run, and releasing a
 * retired zone number depends on such stored digests.
 */
#include "event/apply_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "event/apply_fixture.h"

namespace veko::event {
namespace {

using test::run_until_idle;

constexpr std::int64_t k20261215 = 1797264000000;  // 2026-12-15T00:00:00+08:00

// Matches the zone 1 row that VerifiedItemsRecordTheDigestsOfWhatTheyWrote inserts, so both must
// give the same digest; the name in that row does not enter it.
TimeZone sunday_day_zone() {
  TimeZone z;
  z.index = 1;
  z.link = 127;
  z.days[0] = {480, 1080};
  return z;
}

// Stored digests are compared with fresh ones, so rendering a set differently would make
// controllers that already hold it look out of date.
TEST(ConfigFingerprint, DigestsOfTheRenderedSets) {
  struct Case {
    std::string what, got, want;
  } cases[] = {
      {"no zones", time_zones_fingerprint({}), "db1260d513f90e32a95340d6"},
      {"zone 1", time_zones_fingerprint({sunday_day_zone()}), "79b08e3b9ed84c64c80600a8"},
      {"no holidays", holidays_fingerprint({}), "0d94ce3fd271f7267ee3d4c6"},
      {"1/1 and 2/28", holidays_fingerprint({{1, 1}, {2, 28}}), "55f8d3175295d83bfbf1bf26"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  TimeZone pass = sunday_day_zone();
  pass.holiday_pass = true;
  EXPECT_NE(time_zones_fingerprint({pass}), time_zones_fingerprint({sunday_day_zone()}));
}

// Pieces that are not 16-bit numbers are dropped before pairing, so later ones move up: " 480 ,
// abc,1080,60" leaves 480, 1080 and 60, which makes day 0 run from 480 to 1080 and discards the
// unpaired 60. Numbers after the seventh pair are ignored.
TEST(ZoneDays, LenientReadSkipsPiecesAndFillsMissingDays) {
  using Days = std::array<std::pair<std::uint16_t, std::uint16_t>, 7>;
  struct Case {
    std::string text;
    Days want;
  } cases[] = {
      {"480,1080", Days{{{480, 1080}}}},
      {" 480 , abc,1080,60", Days{{{480, 1080}}}},
      {"", Days{}},
      {"0,0,1,2,3,4,5,6,7,8,9,10,11,12,99,99",
       Days{{{0, 0}, {1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}}}},
      {"70000,5,6", Days{{{5, 6}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_days_lenient(c.text), c.want) << c.text;
  EXPECT_EQ(days_text(Days{{{480, 1080}}}), "480,1080,0,0,0,0,0,0,0,0,0,0,0,0");
}

class ApplyConfig : public test::ApplyFixture {};

// Both readers get the same stored text: the strict one refuses it, even for a space after a
// comma, while the lenient one still finds 480 to 1080 for the first day.
TEST_F(ApplyConfig, StrictReadNamesTheZoneWhoseDaysAreBroken) {
  struct Case {
    std::string days, error;
  } cases[] = {
      {"480,1080", "時段 3 的每日資料不完整"},
      {"480, 1080,0,0,0,0,0,0,0,0,0,0,0,0", "時段 3 的每日資料無效"},
      {"480,x,1080,0,0,0,0,0,0,0,0,0,0,0,0", "時段 3 的每日資料無效"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn().execute("INSERT OR REPLACE INTO time_zones(idx,days) VALUES(3,?1)", c.days));
    auto strict = load_zone_records(conn());
    ASSERT_FALSE(strict) << c.days;
    EXPECT_EQ(strict.error().message, c.error) << c.days;
    auto lenient = load_time_zones(conn());
    ASSERT_TRUE(lenient) << c.days;
    EXPECT_EQ(lenient->at(0).days[0], (std::pair<std::uint16_t, std::uint16_t>{480, 1080}))
        << c.days;
  }
}

TEST_F(ApplyConfig, VerifiedItemsRecordTheDigestsOfWhatTheyWrote) {
  std::string key = add_controller(sim::Series::E);
  auto stored = [&](const char* kind) {
    return conn()
        .query_value<std::string>(
            "SELECT fingerprint FROM device_config_applied WHERE device_key=?1 AND kind=?2", key,
            kind)
        .value();
  };
  // Empty tables first.
  std::int64_t tz0 = queue_item("timezones", 0, key);
  // Config items carry user number 0. An empty set is written and verified too, and its digest is
  // recorded.
  std::int64_t hol0 = queue_item("holidays", 0, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(tz0), "verified") << item_msg(tz0);
  EXPECT_EQ(item_state(hol0), "verified") << item_msg(hol0);
  EXPECT_EQ(stored("timezones"), "db1260d513f90e32a95340d6");
  EXPECT_EQ(stored("holidays"), "0d94ce3fd271f7267ee3d4c6");
  ASSERT_TRUE(conn().execute("DELETE FROM device_config_applied"));

  ASSERT_TRUE(
      conn().execute("INSERT INTO time_zones(idx,name,link,days) "
                     "VALUES(1,'日班',127,'480,1080,0,0,0,0,0,0,0,0,0,0,0,0')"));
  // The fake clock stands at 2027-01-01: both dates lie in the window.
  ASSERT_TRUE(
      conn().execute("INSERT INTO holiday_dates(date) VALUES('2027-01-01'),('2027-02-28')"));
  // A digest stored in the older long form counts as not applied.
  ASSERT_TRUE(conn().execute(
      "INSERT INTO device_config_applied(device_key,kind,fingerprint) VALUES(?1,'timezones',?2)",
      key, "tz-v1|" + std::string(64, 'a')));
  std::int64_t tz = queue_item("timezones", 0, key);
  std::int64_t hol = queue_item("holidays", 0, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(tz), "verified") << item_msg(tz);
  EXPECT_EQ(item_state(hol), "verified") << item_msg(hol);
  EXPECT_EQ(stored("timezones"), "79b08e3b9ed84c64c80600a8");
  EXPECT_EQ(stored("holidays"), "55f8d3175295d83bfbf1bf26");
}

TEST_F(ApplyConfig, HolidayWindowRunsTwelveMonthsFromTheFirstOfThisMonth) {
  fake_clock_.set_unix_ms(k20261215);
  for (const char* d : {"2026-11-30", "2026-12-01", "2026-12-25", "2027-01-01", "2027-11-30",
                        "2027-12-01", "bad-date!!"})
    ASSERT_TRUE(conn().execute("INSERT INTO holiday_dates(date) VALUES(?1)", d));
  // The lower bound is included and the upper one is not. Each month thus occurs once, so a month
  // and day without a year still mean one date: 11/30 below is 2027-11-30.
  auto [from, until] = holiday_window_bounds(*date_from_ymd(2026, 12, 15));
  EXPECT_EQ(from, *date_from_ymd(2026, 12, 1));
  EXPECT_EQ(until, *date_from_ymd(2027, 12, 1));
  auto days = holiday_days_window(conn());
  ASSERT_TRUE(days) << days.error().message;
  // January of 2027 first, December of 2026 last; 2026-11-30 and 2027-12-01 outside.
  EXPECT_EQ(*days, (std::vector<MonthDay>{{1, 1}, {11, 30}, {12, 1}, {12, 25}}));
}

TEST_F(ApplyConfig, ControllerListKeepsTheEarliestHundredTwentyButTheDigestCoversAll) {
  fake_clock_.set_unix_ms(k20261215);
  auto day = *date_from_ymd(2026, 12, 1);
  // Every second day gives 130 dates, the last 258 days on at 2027-08-16, so they all lie in the
  // window and only the limit can drop one.
  for (int i = 0; i < 130; ++i) {
    auto d = *date_plus_days(day, 2 * i);
    ASSERT_TRUE(conn().execute("INSERT INTO holiday_dates(date) VALUES(?1)",
                               fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day())));
  }
  auto window = holiday_days_window(conn()).value();
  auto device = holiday_days_for_device(conn()).value();
  EXPECT_EQ(window.size(), 130u);
  // The cut goes by full date, before the sort by month and day. Cutting the sorted list would
  // instead lose 12/13 to 12/31, which are among the earliest dates.
  ASSERT_EQ(device.size(), 120u);
  // The 120th date is 2026-12-01 + 238 days = 2027-07-27; later ones are left out.
  EXPECT_EQ(device.back(), (MonthDay{12, 31}));
  EXPECT_NE(std::find(device.begin(), device.end(), MonthDay{7, 27}), device.end());
  EXPECT_EQ(std::find(device.begin(), device.end(), MonthDay{7, 29}), device.end());
  EXPECT_TRUE(std::is_sorted(device.begin(), device.end()));
  EXPECT_NE(holidays_fingerprint(window), holidays_fingerprint(device));
}

// Only outer blanks are forgiven: month and day need two digits, the separator is a hyphen and the
// day must exist in the calendar.
TEST(HolidayDate, ParseTrimsAndKeepsTheCentury) {
  struct Case {
    std::string text;
    std::optional<NaiveDate> want;
  } cases[] = {
      {"2100-01-01", std::nullopt},
      {"1999-12-31", std::nullopt},
      {" 2026-01-01 ", date_from_ymd(2026, 1, 1)},
      {"2026-1-1", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2026/01/01", std::nullopt},
      {"2099-12-31", date_from_ymd(2099, 12, 31)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_holiday_date(c.text), c.want) << c.text;
}

// No controller is run; the applied rows are written by hand to take the release conditions one at
// a time: the current digest on the active controllers, then no reference left on them.
TEST_F(ApplyConfig, RetiredNumbersWaitForEveryActiveControllerAndItsReferences) {
  std::string a = add_controller(sim::Series::E, 1);
  std::string b = add_controller(sim::Series::E, 2);
  ASSERT_TRUE(
      conn().execute("INSERT INTO time_zones(idx,name,link,days) "
                     "VALUES(5,'已移除・待停用核對',127,'0,0,0,0,0,0,0,0,0,0,0,0,0,0')"));
  ASSERT_TRUE(conn().execute("INSERT INTO timezone_retired(idx,reusable) VALUES(5,0)"));
  ASSERT_TRUE(conn().execute(
      "INSERT INTO timezone_retired_refs(idx,user_no,device_key) VALUES(5,7,?1)", b));
  // Taken after zone 5 was inserted, so the retired row is part of the set the controllers must
  // hold.
  const std::string fp = time_zones_fingerprint(load_time_zones(conn()).value());
  auto reusable = [&] {
    EXPECT_TRUE(release_retired_zone_numbers(conn()));
    return conn()
        .query_value<std::int64_t>("SELECT reusable FROM timezone_retired WHERE idx=5")
        .value();
  };
  ASSERT_TRUE(conn().execute(
      "INSERT INTO device_config_applied(device_key,kind,fingerprint) VALUES(?1,'timezones',?2)", a,
      fp));
  EXPECT_EQ(reusable(), 0) << "controller b lacks the current set";
  ASSERT_TRUE(conn().execute(
      "INSERT INTO device_config_applied(device_key,kind,fingerprint) VALUES(?1,'timezones',?2)", b,
      fp));
  EXPECT_EQ(reusable(), 0) << "a person on b still refers to 5";
  // The reference of user 7 stays in its table; retiring b is enough to make it stop counting.
  ASSERT_TRUE(conn().execute(
      "UPDATE configured_devices SET retired_at=datetime('now') WHERE device_key=?1", b));
  EXPECT_EQ(reusable(), 1) << "a retired controller no longer counts";
}

}  // namespace
}  // namespace veko::event
