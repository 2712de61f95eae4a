/*
 * Does calendar arithmetic on plain day counts: a date is a number of days since 1970-01-01, and
 * its year, month and day are worked out on demand. days_from_civil and civil_from_days convert
 * between the two forms, and the checked constructors hold dates between min_days and max_days.
 * Date-time sums go through add, whose nullopt on overflow the public wrappers turn into an error
 * text or pass on. Instants store UTC, and to_local shifts that by the fixed local offset.
 */
#include "clock/datetime.h"

#include <limits>

#include <fmt/format.h>

#include "clock/clock.h"

namespace veko {
namespace {

constexpr std::int64_t kDaySecs = 86400;
// Bounds shared by the range checks below. They keep day counts under 100 million either way, so a
// checked count fits the 32-bit days field.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;
// Largest |seconds| whose milliseconds still fit in 64 bits.
constexpr std::int64_t kMaxDeltaSecs = std::numeric_limits<std::int64_t>::max() / 1000;

std::int64_t min_days() { return days_from_civil(kMinYear, 1, 1); }
std::int64_t max_days() { return days_from_civil(kMaxYear, 12, 31); }

// Rounds down where plain division cuts toward zero: -1 / 86400 is 0, but second -1 belongs to day
// -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The limit is divided by the unit before n is multiplied, so the product cannot overflow: days
// stop at 106751991167 either way.
Result<TimeDelta> delta_of(std::int64_t n, std::int64_t unit, const char* name) {
  if (n > kMaxDeltaSecs / unit || n < -kMaxDeltaSecs / unit)
    return fail(fmt::format("TimeDelta::{} out of bounds", name));
  return TimeDelta{n * unit, 0};
}

std::optional<NaiveDateTime> add(const NaiveDateTime& dt, TimeDelta t, bool minus) {
  // Work in (day, nanos of day) with 128-bit room for the sum.
  __int128 total = static_cast<__int128>(dt.date.days) * kDaySecs * 1'000'000'000 +
                   static_cast<__int128>(dt.time.secs) * 1'000'000'000 + dt.time.nanos;
  __int128 delta = static_cast<__int128>(t.secs) * 1'000'000'000 + t.nanos;
  total = minus ? total - delta : total + delta;
  const __int128 day_ns = static_cast<__int128>(kDaySecs) * 1'000'000'000;
  __int128 day = total / day_ns;
  __int128 rem = total % day_ns;
  // Division cuts toward zero, so a moment before 1970 can leave a negative remainder. One second
  // before the epoch gives day 0 and -1 s, corrected here to day -1 and 86399 s.
  if (rem < 0) {
    rem += day_ns;
    --day;
  }
  // Must come before the narrowing casts below, which could turn a huge day number into a
  // plausible date.
  if (day < min_days() || day > max_days()) return std::nullopt;
  NaiveDateTime out;
  out.date.days = static_cast<std::int32_t>(day);
  out.time.secs = static_cast<std::uint32_t>(rem / 1'000'000'000);
  out.time.nanos = static_cast<std::uint32_t>(rem % 1'000'000'000);
  return out;
}

}  // namespace

int NaiveDate::year() const { return year_from_days(days); }
unsigned NaiveDate::month() const { return month_from_days(days); }
unsigned NaiveDate::day() const { return day_from_days(days); }

// Counts years from March, so that a leap day falls at the end of its year, and groups them in
// 400-year eras of 146097 days. For 1970-01-01 the year becomes 1969, era 4, yoe 369: 134774 +
// 584388 + 1 + 306 - 719469 = 0. The month and day are not checked here.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  if (m < 3) y -= 1;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  return yoe * 365 + yoe / 4 - yoe / 100 + era * 146097 + d +
         ((m < 3 ? 1836 : 0) + 153 * static_cast<std::int64_t>(m) - 457) / 5 - 719469;
}

namespace {
struct Civil {
  std::int64_t y;
  unsigned m;
  unsigned d;
};
// Undoes days_from_civil with the same March-based years. Day 0 gives z 719468, era 4, doe 135080,
// yoe 369, doy 306 and mp 10, which is January 1; the year then gains 1 because January and
// February belong to the March year before.
Civil civil_from_days(std::int64_t n) {
  const std::int64_t z = n + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days are taken out first so that dividing by 365 does not run a year ahead; the last term
  // covers day 146096, the leap day that closes an era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}
}  // namespace

int year_from_days(std::int64_t n) { return static_cast<int>(civil_from_days(n).y); }
unsigned month_from_days(std::int64_t n) { return civil_from_days(n).m; }
unsigned day_from_days(std::int64_t n) { return civil_from_days(n).d; }

unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// days_from_civil would roll an impossible day into the next month, so it is stopped here:
// 2023-02-29 fails because that month has 28 days.
std::optional<NaiveDate> date_from_ymd(int year, unsigned month, unsigned day) {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month))
    return std::nullopt;
  return NaiveDate{static_cast<std::int32_t>(days_from_civil(year, month, day))};
}

std::optional<NaiveDate> date_from_days(std::int64_t days) {
  if (days < min_days() || days > max_days()) return std::nullopt;
  auto c = civil_from_days(days);
  return date_from_ymd(static_cast<int>(c.y), c.m, c.d);
}

std::optional<NaiveDate> checked_date_from_days(std::int64_t days) {
  if (days < min_days() || days > max_days()) return std::nullopt;
  return NaiveDate{static_cast<std::int32_t>(days)};
}

std::optional<TimeOfDay> time_from_hms(unsigned h, unsigned m, unsigned s, unsigned nanos) {
  if (h > 23 || m > 59 || s > 59 || nanos > 999'999'999) return std::nullopt;
  return TimeOfDay{h * 3600 + m * 60 + s, nanos};
}

std::optional<NaiveDateTime> datetime_from_date_hms(NaiveDate d, unsigned h, unsigned m, unsigned s) {
  auto t = time_from_hms(h, m, s);
  if (!t) return std::nullopt;
  return NaiveDateTime{d, *t};
}

std::optional<NaiveDateTime> datetime_from_unix_seconds(std::int64_t secs, std::uint32_t nanos) {
  if (nanos > 999'999'999) return std::nullopt;
  const std::int64_t day = floor_div(secs, kDaySecs);
  auto d = checked_date_from_days(day);
  if (!d) return std::nullopt;
  return NaiveDateTime{*d, TimeOfDay{static_cast<std::uint32_t>(secs - day * kDaySecs), nanos}};
}

std::int64_t unix_seconds_of(const NaiveDateTime& utc) {
  return std::int64_t{utc.date.days} * kDaySecs + utc.time.secs;
}

Result<TimeDelta> days_delta(std::int64_t n) { return delta_of(n, kDaySecs, "days"); }
Result<TimeDelta> hours_delta(std::int64_t n) { return delta_of(n, 3600, "hours"); }
Result<TimeDelta> minutes_delta(std::int64_t n) { return delta_of(n, 60, "minutes"); }
Result<TimeDelta> seconds_delta(std::int64_t n) { return delta_of(n, 1, "seconds"); }

TimeDelta days_between(NaiveDate a, NaiveDate b) {
  return TimeDelta{(std::int64_t{a.days} - b.days) * kDaySecs, 0};
}

std::optional<NaiveDate> date_plus_days(NaiveDate d, std::int64_t n) {
  if (n < 0) return std::nullopt;
  return checked_date_from_days(std::int64_t{d.days} + n);
}
std::optional<NaiveDate> date_minus_days(NaiveDate d, std::int64_t n) {
  if (n < 0) return std::nullopt;
  return checked_date_from_days(std::int64_t{d.days} - n);
}
std::optional<NaiveDate> date_pred(NaiveDate d) { return checked_date_from_days(std::int64_t{d.days} - 1); }
std::optional<NaiveDate> date_succ(NaiveDate d) { return checked_date_from_days(std::int64_t{d.days} + 1); }

// Whole days of t count, cut toward zero: 90000 s moves the date by one day, and -3600 s leaves it
// alone.
Result<NaiveDate> date_plus(NaiveDate d, TimeDelta t) {
  auto r = checked_date_from_days(std::int64_t{d.days} + t.secs / kDaySecs);
  if (!r) return fail("`NaiveDate + TimeDelta` overflowed");
  return *r;
}
Result<NaiveDate> date_minus(NaiveDate d, TimeDelta t) {
  auto r = checked_date_from_days(std::int64_t{d.days} - t.secs / kDaySecs);
  if (!r) return fail("`NaiveDate - TimeDelta` overflowed");
  return *r;
}
Result<NaiveDate> date_minus_days_checked(NaiveDate d) {
  auto r = date_pred(d);
  if (!r) return fail("`NaiveDate - Days` out of range");
  return *r;
}
Result<NaiveDateTime> datetime_plus(const NaiveDateTime& dt, TimeDelta t) {
  auto r = add(dt, t, false);
  if (!r) return fail("`NaiveDateTime + TimeDelta` overflowed");
  return *r;
}
Result<NaiveDateTime> datetime_minus(const NaiveDateTime& dt, TimeDelta t) {
  auto r = add(dt, t, true);
  if (!r) return fail("`NaiveDateTime - TimeDelta` overflowed");
  return *r;
}
std::optional<NaiveDateTime> datetime_minus_checked(const NaiveDateTime& dt, TimeDelta t) {
  return add(dt, t, true);
}
Result<DateTime> instant_plus(const DateTime& dt, TimeDelta t) {
  auto r = add(dt.utc, t, false);
  if (!r) return fail("`DateTime + TimeDelta` overflowed");
  return DateTime{*r, dt.offset};
}

std::int64_t seconds_between(const NaiveDateTime& a, const NaiveDateTime& b) {
  std::int64_t secs = unix_seconds_of(a) - unix_seconds_of(b);
  const std::int64_t nanos = std::int64_t{a.time.nanos} - b.time.nanos;
  // The fraction is cut toward zero: 29.5 s is 29, -0.5 s is 0.
  if (secs > 0 && nanos < 0) --secs;
  else if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

unsigned weekday_of(NaiveDate d) {
  // Day 0 was a Thursday, index 3. Before 1970 the remainder can be negative: day -4 gives -1,
  // which becomes 6, Sunday.
  std::int64_t w = (std::int64_t{d.days} + 3) % 7;
  if (w < 0) w += 7;
  return static_cast<unsigned>(w);
}

Result<DateTime> now_utc() {
  const std::int64_t ms = clock().now_unix_ms();
  // Flooring leaves 0..999 ms over, so the nanoseconds stay below one billion even before 1970: -1
  // ms is second -1 plus 999 ms.
  auto dt = datetime_from_unix_seconds(floor_div(ms, 1000),
                                       static_cast<std::uint32_t>((ms - floor_div(ms, 1000) * 1000) * 1'000'000));
  if (!dt) return fail("系統時鐘超出範圍");
  return DateTime{*dt, 0};
}

NaiveDateTime to_local(const DateTime& instant) {
  // Only the outermost representable seconds could overflow; they stay put then.
  return add(instant.utc, TimeDelta{kLocalOffsetSeconds, 0}, false).value_or(instant.utc);
}
NaiveDateTime to_utc_naive(const DateTime& instant) { return instant.utc; }
NaiveDate local_date_of(const DateTime& instant) { return to_local(instant).date; }
// Can differ from utc_year_of: 2023-12-31 16:00 UTC is already 2024 in local time.
int local_year_of(const DateTime& instant) { return to_local(instant).date.year(); }
int utc_year_of(const DateTime& instant) { return instant.utc.date.year(); }
DateTime format_local(const DateTime& instant) {
  return DateTime{instant.utc, static_cast<std::int32_t>(kLocalOffsetSeconds)};
}

std::string today_text() {
  auto now = now_utc();
  if (!now) return {};
  auto d = local_date_of(*now);
  return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day());
}

Result<std::string> attendance_day_of(const NaiveDateTime& local, const std::string& cutoff) {
  NaiveDate date = local.date;
  const std::string hhmm = fmt::format("{:02}:{:02}", local.time.hour(), local.time.minute());
  // Text comparison orders times correctly as long as both sides are zero-padded HH:MM. With
  // cutoff 05:00, a time of 05:00:59 becomes 05:00 and goes to the day before, while 05:01 keeps
  // its date.
  if (hhmm <= cutoff) {
    VEKO_TRY_ASSIGN(date, date_minus_days_checked(date));
  }
  return fmt::format("{:04}-{:02}-{:02}", date.year(), date.month(), date.day());
}

std::optional<std::int64_t> clock_drift_of(unsigned year2, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second) {
  auto d = date_from_ymd(2000 + static_cast<int>(year2), month, day);
  if (!d) return std::nullopt;
  auto dt = datetime_from_date_hms(*d, hour, minute, second);
  auto now = now_utc();
  if (!dt || !now) return std::nullopt;
  // The controller keeps whole seconds, so the host is read the same way.
  NaiveDateTime host = to_local(*now);
  // With a reading of 12:00:05 and a host at 12:00:03.7, keeping the fraction would give 1 instead
  // of 2.
  host.time.nanos = 0;
  return seconds_between(*dt, host);
}

}  // namespace veko
