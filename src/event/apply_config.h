// The access configuration the apply runners write besides persons: the time-zone
// set and the holiday window (the lift masks are in src/lift), each with the fingerprint that
// device_config_applied keeps for a controller once it is proven there.
// The editors of these tables (src/timezones, src/holidays) build on the readers
// here, so the runners and the editors read one form.
// Uses only the connection it is given; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/commands.h"

namespace veko::event {

using protocol::MonthDay;
using protocol::TimeZone;

// ---- time zones ----
// A zone as the editors see it (number and name beside the controller record).
struct Zone {
  std::uint8_t idx = 0;
  std::string name;
  bool holiday_pass = false;
  std::uint8_t link = 0;
  std::uint8_t level = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> days;  // seven once validated
  bool operator==(const Zone&) const = default;
};

// The first 12 bytes of SHA-256 of `text` as 24 lowercase hexadecimal digits.
std::string config_fingerprint_hex(std::string_view text);

// The stored week: fourteen minutes (start, end of Sunday .. Saturday) joined by ",".
std::string days_text(const std::array<std::pair<std::uint16_t, std::uint16_t>, 7>& days);
// Lenient reading of that text: pieces are trimmed, non-numbers are skipped, and
// day k takes the numbers 2k and 2k+1 when both are there, else (0, 0).
std::array<std::pair<std::uint16_t, std::uint16_t>, 7> read_days_lenient(std::string_view text);

// The time_zones rows by number, read leniently (the set every controller gets).
Result<std::vector<TimeZone>> load_time_zones(db::Connection& conn);
// The rows read strictly, for editing: a day text that is not fourteen numbers
// fails the whole read.
Result<std::vector<Zone>> load_zone_records(db::Connection& conn);
// The numbers listed in timezone_retired, with their reusable flag.
Result<std::map<unsigned, bool>> load_retired_time_zones(db::Connection& conn);
// "tz-v1|[(1, TimeZone { ... }), ...]" through config_fingerprint_hex.
std::string time_zones_fingerprint(const std::vector<TimeZone>& zones);
inline constexpr unsigned kHZoneLimit = 11;
// Refuses, for an H controller, a workspace holding numbers above 11 (retired
// numbers left out): the whole set, never a part of it.
Result<void> check_h_zone_limit(db::Connection& conn, bool h_series);
// Marks retired zone numbers reusable once every active controller holds the
// current set and no active controller still refers to them. Joins the caller's
// transaction or runs in an immediate one of its own.
Result<void> release_retired_zone_numbers(db::Connection& conn);

// ---- holidays ----
// "YYYY-MM-DD" (surrounding blanks trimmed), years 2000..2099.
std::optional<NaiveDate> parse_holiday_date(std::string_view text);
// The first day of today's month and the same day twelve months later (excluded).
std::pair<NaiveDate, NaiveDate> holiday_window_bounds(NaiveDate today);
// Holiday dates of the window of `today`, in date order; unreadable rows skipped.
Result<std::vector<NaiveDate>> load_holiday_dates_window(db::Connection& conn, NaiveDate today);
// (month, day) of each date, sorted by month and day.
std::vector<MonthDay> holiday_day_numbers(const std::vector<NaiveDate>& dates);
// The whole window of the local today, uncapped.
Result<std::vector<MonthDay>> holiday_days_window(db::Connection& conn);
// The first 120 dates of that window (the controller table), sorted by month and day.
Result<std::vector<MonthDay>> holiday_days_for_device(db::Connection& conn);
// "hol-v2|[(1, 1), (2, 28)]" through config_fingerprint_hex.
std::string holidays_fingerprint(const std::vector<MonthDay>& days);
inline constexpr std::size_t kControllerHolidays = 120;

}  // namespace veko::event
