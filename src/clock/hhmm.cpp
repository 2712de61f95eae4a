/*
 * Reads "H:M" by trimming, cutting at the first colon and passing both halves to one strict digit
 * reader.
 */
#include "clock/hhmm.h"

#include <algorithm>
#include <charconv>

#include "core/text_units.h"

namespace veko {
namespace {

std::optional<std::uint64_t> digits_value(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A run of digits too large for 64 bits fails here instead of wrapping.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_hhmm_minutes(std::string_view text) {
  text = trim_space(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // "1:2:3" leaves "2:3" as the minute, which the digit check refuses.
  auto h = digits_value(text.substr(0, colon)), m = digits_value(text.substr(colon + 1));
  if (!h || !m || *h > 23 || *m >= 60) return std::nullopt;
  return static_cast<std::int64_t>(*h * 60 + *m);
}

}  // namespace veko
