// The system's own calendar: dates, times of day, date-times and durations in the
// proleptic Gregorian calendar, with local time fixed at UTC+8 whatever the host's
// zone. Checked operations return nullopt out of range; the operators whose callers
// only pass clock or validated values return a Result carrying the overflow text.
// Pure functions (now_utc reads clock()); thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace veko {

inline constexpr std::int64_t kLocalOffsetSeconds = 28800;

struct NaiveDate {
  std::int32_t days = 0;  // since 1970-01-01
  int year() const;
  unsigned month() const;
  unsigned day() const;
  auto operator<=>(const NaiveDate&) const = default;
};

struct TimeOfDay {
  std::uint32_t secs = 0;  // 0..86399
  std::uint32_t nanos = 0;
  unsigned hour() const { return secs / 3600; }
  unsigned minute() const { return secs / 60 % 60; }
  unsigned second() const { return secs % 60; }
  auto operator<=>(const TimeOfDay&) const = default;
};

struct NaiveDateTime {
  NaiveDate date;
  TimeOfDay time;
  auto operator<=>(const NaiveDateTime&) const = default;
};

// An instant: its UTC date-time and the offset it is shown in.
struct DateTime {
  NaiveDateTime utc;
  std::int32_t offset = 0;
  bool operator==(const DateTime&) const = default;
};

struct TimeDelta {
  std::int64_t secs = 0;
  std::int32_t nanos = 0;  // 0..999'999'999, added to secs
  auto operator<=>(const TimeDelta&) const = default;
};

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
int year_from_days(std::int64_t n);
unsigned month_from_days(std::int64_t n);
unsigned day_from_days(std::int64_t n);
unsigned days_in_month(int year, unsigned month);

std::optional<NaiveDate> date_from_ymd(int year, unsigned month, unsigned day);
std::optional<NaiveDate> date_from_days(std::int64_t days);
std::optional<NaiveDate> checked_date_from_days(std::int64_t days);
std::optional<TimeOfDay> time_from_hms(unsigned h, unsigned m, unsigned s, unsigned nanos = 0);
std::optional<NaiveDateTime> datetime_from_date_hms(NaiveDate d, unsigned h, unsigned m, unsigned s);
std::optional<NaiveDateTime> datetime_from_unix_seconds(std::int64_t secs, std::uint32_t nanos = 0);
std::int64_t unix_seconds_of(const NaiveDateTime& utc);

Result<TimeDelta> days_delta(std::int64_t n);
Result<TimeDelta> hours_delta(std::int64_t n);
Result<TimeDelta> minutes_delta(std::int64_t n);
Result<TimeDelta> seconds_delta(std::int64_t n);
TimeDelta days_between(NaiveDate a, NaiveDate b);

std::optional<NaiveDate> date_plus_days(NaiveDate d, std::int64_t n);
std::optional<NaiveDate> date_minus_days(NaiveDate d, std::int64_t n);
std::optional<NaiveDate> date_pred(NaiveDate d);
std::optional<NaiveDate> date_succ(NaiveDate d);
Result<NaiveDate> date_plus(NaiveDate d, TimeDelta t);
Result<NaiveDate> date_minus(NaiveDate d, TimeDelta t);
Result<NaiveDate> date_minus_days_checked(NaiveDate d);
Result<NaiveDateTime> datetime_plus(const NaiveDateTime& dt, TimeDelta t);
Result<NaiveDateTime> datetime_minus(const NaiveDateTime& dt, TimeDelta t);
std::optional<NaiveDateTime> datetime_minus_checked(const NaiveDateTime& dt, TimeDelta t);
Result<DateTime> instant_plus(const DateTime& dt, TimeDelta t);
// Whole seconds of a - b, the fraction cut toward zero.
std::int64_t seconds_between(const NaiveDateTime& a, const NaiveDateTime& b);

// 0 = Monday .. 6 = Sunday.
unsigned weekday_of(NaiveDate d);

Result<DateTime> now_utc();
NaiveDateTime to_local(const DateTime& instant);
NaiveDateTime to_utc_naive(const DateTime& instant);
NaiveDate local_date_of(const DateTime& instant);
int local_year_of(const DateTime& instant);
int utc_year_of(const DateTime& instant);
// The instant ready to render in local time (offset +08:00).
DateTime format_local(const DateTime& instant);
// The local date of now as YYYY-MM-DD.
std::string today_text();
// The attendance date of `local` under the day cutoff "HH:MM": up to and including
// the cutoff minute a local time still belongs to the day before.
Result<std::string> attendance_day_of(const NaiveDateTime& local, const std::string& cutoff);
// Seconds by which a controller reading (2-digit year) is ahead of local now,
// both in whole seconds.
std::optional<std::int64_t> clock_drift_of(unsigned year2, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second);

}  // namespace veko
