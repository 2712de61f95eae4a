/*
 * Turns command-line text into a controller address or a range-checked integer. The public number
 * parsers share one template around std::from_chars, which maps failures to fixed English texts,
 * and parse_node_arg puts its own prefix before them.
 */
#include "core/controller_args.h"

#include <charconv>

#include <fmt/format.h>

namespace veko {

std::string parse_controller_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return std::string(text);
  return fmt::format("{}:{}", text, kDefaultControllerPort);
}

namespace {
// Both limits are inclusive, and the whole text must be digits after the sign.
template <class T>
Result<T> parse_int(std::string_view text, T min, T max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // std::from_chars takes no leading plus, so it is removed first.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // One sign only: "+-5" is not a number.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return fail("invalid digit found in string");
  }
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The limits are tested only once the whole text was read: with max 255, "300" is too large but
  // "300x" is an invalid digit.
  if (ec == std::errc::result_out_of_range || (ec == std::errc{} && p == text.data() + text.size() && (v < min || v > max)))
    return fail(v < min && text.front() == '-' ? "number too small to fit in target type"
                                                : "number too large to fit in target type");
  if (ec != std::errc{} || p != text.data() + text.size()) return fail("invalid digit found in string");
  return v;
}
}  // namespace

Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Refuses "-0" as well.
  if (!text.empty() && text.front() == '-') return fail("invalid digit found in string");
  return parse_int<std::uint64_t>(text, 0, max);
}

Result<std::int64_t> parse_signed(std::string_view text, std::int64_t min, std::int64_t max) {
  return parse_int<std::int64_t>(text, min, max);
}

Result<std::uint8_t> parse_node_arg(std::string_view text) {
  auto v = parse_unsigned(text, 255);
  if (!v) return fail(fmt::format("node 須為 0~255: {}", v.error().message));
  // The limit of 255 keeps this cast lossless.
  return static_cast<std::uint8_t>(*v);
}

}  // namespace veko
