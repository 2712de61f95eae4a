// Text forms of the calendar types: a percent-directive renderer, the fixed ISO
// writers, pattern parsers for dates and times, an RFC 3339 parser and the strict
// "YYYY-MM-DD" / "YYYY-MM" input parsers. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clock/datetime.h"
#include "core/error.h"

namespace veko {

// Any combination of a date, a time of day and an offset.
struct Renderable {
  std::optional<NaiveDate> date;
  std::optional<TimeOfDay> time;
  std::optional<std::int32_t> offset;
};

Renderable renderable(const NaiveDateTime& dt);
// The local date-time of an instant with its offset (format_local gives +08:00).
Renderable renderable(const DateTime& instant);

// nullopt on a pattern error or a directive whose part is absent.
std::optional<std::string> render_pattern(const Renderable& value, std::string_view pattern);
// Patterns are program constants; a pattern error gives the empty text.
std::string render_to_string(const Renderable& value, std::string_view pattern);

std::string write_date(NaiveDate d);
std::string utc_iso_timestamp(const DateTime& instant);
// Local time with "+08:00": seconds always, a fraction only when non-zero, in
// the fewest of 3, 6 or 9 digits that hold it exactly.
std::string rfc3339_local(const DateTime& instant);

enum class ParseErrorKind { OutOfRange, Impossible, NotEnough, Invalid, TooShort, TooLong, BadFormat };
std::string_view parse_error_text(ParseErrorKind k);

template <class T>
using ParseResult = std::expected<T, ParseErrorKind>;

ParseResult<NaiveDate> parse_date_with(std::string_view text, std::string_view pattern);
ParseResult<TimeOfDay> parse_time_with(std::string_view text, std::string_view pattern);
ParseResult<NaiveDateTime> parse_datetime_with(std::string_view text, std::string_view pattern);
ParseResult<DateTime> parse_rfc3339(std::string_view text);

std::optional<NaiveDate> parse_ymd(std::string_view text);
Result<std::pair<NaiveDate, NaiveDate>> parse_year_month(std::string_view text);
// The first and the last date of a month, or none when either cannot be formed.
std::optional<std::pair<NaiveDate, NaiveDate>> month_after(int year, unsigned month);

}  // namespace veko
