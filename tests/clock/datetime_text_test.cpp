/*
 * Checks both directions between date-time values and text: rendering by strftime-like patterns,
 * parsing by the same patterns, and the fixed RFC 3339, day and month forms. Rendering gives no
 * text at all for a bad pattern, while pattern and RFC 3339 parsing return a ParseErrorKind that
 * tells the failures apart. A DateTime holds UTC plus an offset in seconds, so local output shifts
 * the fields but not the instant.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "clock/datetime_text.h"

namespace veko {
namespace {

// Dereferences both results unchecked, so the arguments must form a real date and time.
NaiveDateTime at(int y, unsigned m, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ns = 0) {
  return NaiveDateTime{*date_from_ymd(y, m, d), *time_from_hms(h, mi, s, ns)};
}

TEST(DateTimeText, RendersDirectives) {
  const auto v = renderable(at(2026, 3, 9, 7, 5, 0));
  // 2026-03-09 is a Monday and day 31 + 28 + 9 = 68 of its year, hence "068 1 1".
  const std::pair<const char*, const char*> cases[] = {
      {"%Y-%m-%d %H:%M:%S", "2026-03-09 07:05:00"}, {"%-m/%-d", "3/9"},     {"%e", " 9"},
      {"%I:%M %p", "07:05 AM"},                     {"%a %b", "Mon Mar"},   {"%A %B", "Monday March"},
      {"%j %u %w", "068 1 1"},                      {"%D", "03/09/26"},     {"%F %T", "2026-03-09 07:05:00"},
      {"%k|%l|%P", " 7| 7|am"},                     {"%%%n%t", "%\n\t"},    {"%C%y", "2026"},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(render_pattern(v, pattern), want) << pattern;
  for (const char* bad : {"%", "%q", "%.z", "%:f", "%5Y"}) EXPECT_EQ(render_pattern(v, bad), std::nullopt) << bad;
  // The value carries no date, so a date directive fails the whole pattern instead of printing a
  // blank.
  EXPECT_EQ(render_pattern(Renderable{std::nullopt, TimeOfDay{}, std::nullopt}, "%Y"), std::nullopt);
}

TEST(DateTimeText, YearsFractionsAndOffsets) {
  // Years outside 0 to 9999 carry a sign, and the digits are padded to four.
  EXPECT_EQ(render_pattern(renderable(at(10000, 1, 1, 0, 0, 0)), "%Y"), "+10000");
  EXPECT_EQ(render_pattern(renderable(at(-1, 1, 1, 0, 0, 0)), "%Y"), "-0001");
  const std::tuple<int, unsigned, unsigned, const char*> dates[] = {
      {-1, 1, 1, "-0001-01-01"},  {0, 1, 1, "0000-01-01"},     {9, 9, 9, "0009-09-09"},
      {999, 12, 31, "0999-12-31"}, {2027, 3, 10, "2027-03-10"}, {9999, 12, 31, "9999-12-31"},
      {10000, 1, 1, "+10000-01-01"},
  };
  for (auto [y, m, d, want] : dates) EXPECT_EQ(write_date(*date_from_ymd(y, m, d)), want) << want;
  // %.f prints nothing for zero, otherwise groups of three digits: 5,000,000 ns needs three, while
  // 1,500 ns needs all nine.
  const std::pair<unsigned, const char*> fractions[] = {{0, ""}, {5'000'000, ".005"}, {1'500, ".000001500"}};
  for (auto [ns, want] : fractions)
    EXPECT_EQ(render_pattern(renderable(at(2026, 1, 1, 0, 0, 0, ns)), "%.f"), want) << ns;
  // Digits are cut, not rounded: rounding 123456789 to six places would end in 7.
  EXPECT_EQ(render_pattern(renderable(at(2026, 1, 1, 0, 0, 0, 123456789)), "%3f|%.6f"), "123|.123456");
  // 16:00 UTC plus eight hours is midnight of the next day, yet %s and the UTC timestamp still
  // give the original instant.
  const DateTime local = format_local(DateTime{at(2026, 1, 1, 16, 0, 0), 0});
  EXPECT_EQ(render_pattern(renderable(local), "%Y-%m-%d %H:%M %z %:z %s"), "2026-01-02 00:00 +0800 +08:00 1767283200");
  EXPECT_EQ(utc_iso_timestamp(local), "2026-01-01T16:00:00Z");
}

TEST(DateTimeText, PatternParsing) {
  using K = ParseErrorKind;
  const std::pair<const char*, K> errors[] = {
      {"2026-02-30", K::OutOfRange}, {"2026-02-28x", K::TooLong}, {"2026-02", K::TooShort}, {"2026/02/28", K::Invalid}};
  for (auto [text, kind] : errors) EXPECT_EQ(parse_date_with(text, "%Y-%m-%d").error(), kind) << text;
  EXPECT_EQ(*parse_date_with("2026-2-3", "%Y-%m-%d"), *date_from_ymd(2026, 2, 3));
  EXPECT_EQ(parse_time_with("12:30", "%H:%M")->secs, 12u * 3600 + 30 * 60);
  EXPECT_EQ(parse_time_with("12:30:60", "%H:%M:%S").error(), K::OutOfRange);
  EXPECT_EQ(parse_date_with("2026-03", "%Y-%m").error(), K::NotEnough);
  // Repeating a field with the same value is no conflict, so only the missing month and day are
  // reported; two different years are Impossible.
  EXPECT_EQ(parse_date_with("2026 2026", "%Y %Y"), std::unexpected(K::NotEnough));
  EXPECT_EQ(parse_date_with("2026 2027", "%Y %Y").error(), K::Impossible);
  EXPECT_EQ(parse_date_with("2026", "%Q").error(), K::BadFormat);
  // One space in the pattern matches the two in the text.
  EXPECT_EQ(parse_datetime_with("2026-03-09  07:05", "%F %H:%M"), at(2026, 3, 9, 7, 5, 0));
  EXPECT_EQ(parse_error_text(K::TooLong), "trailing input");
}

TEST(DateTimeText, Rfc3339) {
  auto midnight = parse_rfc3339("2026-01-01T00:00:00+08:00");
  ASSERT_TRUE(midnight);
  // The offset is subtracted to get UTC: midnight less 28800 s is 16:00 on the last day of 2025.
  EXPECT_EQ(midnight->utc, at(2025, 12, 31, 16, 0, 0));
  EXPECT_EQ(midnight->offset, 28800);
  auto blank = parse_rfc3339("2026-01-01 00:00:00.5Z");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->utc.time.nanos, 500'000'000u);
  EXPECT_EQ(parse_rfc3339("2026-01-01T00:00:60Z").error(), ParseErrorKind::OutOfRange);
  EXPECT_EQ(parse_rfc3339("2026-01-01T00:00:00").error(), ParseErrorKind::TooShort);
  EXPECT_EQ(parse_rfc3339("2026-01-01T00:00:00Zx").error(), ParseErrorKind::TooLong);
  EXPECT_EQ(parse_rfc3339("2026-01-01T00:00:00+24:00").error(), ParseErrorKind::OutOfRange);
}

TEST(DateTimeText, StrictDateAndMonthInput) {
  EXPECT_EQ(parse_ymd("2026-02-28"), date_from_ymd(2026, 2, 28));
  // Stricter than parse_date_with, which takes a one-digit month; here padding and ASCII digits
  // are required.
  for (const char* bad : {"2026/02/28", "2026-02-30", "2026-2-28", "２０２６-02-28"}) EXPECT_FALSE(parse_ymd(bad)) << bad;
  auto feb = parse_year_month("2026-02");
  ASSERT_TRUE(feb);
  EXPECT_EQ(feb->first, *date_from_ymd(2026, 2, 1));
  // The pair holds the first and last day of the month, both inclusive.
  EXPECT_EQ(feb->second, *date_from_ymd(2026, 2, 28));
  for (const char* bad : {"2026-2", "2026-13", "202602"})
    EXPECT_EQ(parse_year_month(bad).error().message, "月份格式無效，請使用 YYYY-MM") << bad;
}

}  // namespace
}  // namespace veko

namespace veko {
namespace {

// The fraction takes three, six or nine digits, whichever is the first to hold the value exactly:
// 1,000 ns needs six and 5 ns needs nine.
TEST(Rfc3339Local, FractionOnlyWhenPresentInTheFewestDigits) {
  const NaiveDateTime utc = datetime_from_date_hms(date_from_ymd(2027, 3, 1).value(), 16, 5, 9).value();
  struct Case {
    std::uint32_t nanos;
    std::string text;
  } cases[] = {{0, "2027-03-02T00:05:09+08:00"},
               {120'000'000, "2027-03-02T00:05:09.120+08:00"},
               {1'000, "2027-03-02T00:05:09.000001+08:00"},
               {5, "2027-03-02T00:05:09.000000005+08:00"}};
  for (const auto& c : cases) {
    NaiveDateTime t = utc;
    t.time.nanos = c.nanos;
    EXPECT_EQ(rfc3339_local(DateTime{t, 0}), c.text);
  }
}

}  // namespace
}  // namespace veko
