/*
 * Reads loosely typed JSON members and stored time texts into plain values, with an empty value, 0
 * or none where nothing fits. The member readers share one lookup that treats a non-object like an
 * absent member, so callers need no type checks first. Time texts go through parse_stored_time, on
 * which display_time builds before it shifts to local time.
 */
#include "todos/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "clock/datetime_text.h"
#include "core/text_units.h"

namespace veko::todos {

using nlohmann::json;

namespace {

const json* member(const json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// Casting a double outside the int64 range is undefined, so values from 9.2e18, just below 2^63,
// are clamped: 1e19 gives the maximum. NaN and infinities give 0, and -3.7 gives -3.
std::int64_t from_double(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::string json_text_member(const json& v, std::string_view name) {
  const json* m = member(v, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::int64_t json_integer_member(const json& v, std::string_view name) {
  const json* m = member(v, name);
  if (!m) return 0;
  if (m->is_boolean()) return m->get<bool>() ? 1 : 0;
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_unsigned()) return from_double(static_cast<double>(m->get<std::uint64_t>()));
  if (m->is_number_float()) return from_double(m->get<double>());
  if (!m->is_string()) return 0;
  const std::string text(trim_space(m->get_ref<const std::string&>()));
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole trimmed text must be a number: " 12.9 " gives 12, while "12a" gives 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return from_double(d);
}

std::vector<json> json_array_member(const json& v, std::string_view name) {
  const json* m = member(v, name);
  if (!m || !m->is_array()) return {};
  // Copies the elements, so the result does not depend on v staying alive.
  return std::vector<json>(m->begin(), m->end());
}

std::optional<NaiveDateTime> parse_stored_time(std::string_view text) {
  text = trim_space(text);
  if (text.ends_with(" UTC")) text = trim_space(text.substr(0, text.size() - 4));
  if (text.empty()) return std::nullopt;
  // Tried first because such a text carries its own offset, which the plain form below would not
  // take into account.
  if (auto instant = parse_rfc3339(text)) return instant->utc;
  std::string spaced(text);
  // "2024-05-01T08:00:00" has no offset and so is no RFC 3339 text; with the T at index 10 made a
  // space it reads as UTC.
  if (spaced.size() > 10 && spaced[10] == 'T') spaced[10] = ' ';
  if (auto plain = parse_datetime_with(spaced, "%Y-%m-%d %H:%M:%S")) return *plain;
  // The probe health keeps milliseconds ("%Y-%m-%d %H:%M:%f").
  if (spaced.size() > 20 && spaced[19] == '.' &&
      spaced.find_first_not_of("0123456789", 20) == std::string::npos)
    if (auto plain = parse_datetime_with(spaced.substr(0, 19), "%Y-%m-%d %H:%M:%S")) return *plain;
  return std::nullopt;
}

std::string utc_text(const NaiveDateTime& utc) { return utc_iso_timestamp(DateTime{utc, 0}); }

std::string display_time(std::string_view text) {
  if (auto utc = parse_stored_time(text)) {
    if (auto local = datetime_from_unix_seconds(unix_seconds_of(*utc) + kLocalOffsetSeconds))
      return render_to_string(renderable(*local), "%Y/%m/%d %H:%M:%S");
  }
  const std::string_view trimmed = trim_space(text);
  return trimmed.empty() ? std::string("—") : std::string(trimmed);
}

}  // namespace veko::todos
