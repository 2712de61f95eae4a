/*
 * Turns decoded form values into trimmed texts, flags, numbers and dates, keeping no state. A
 * missing key and a blank value both read as empty text here, so a caller that must tell them
 * apart has to look up the key itself. Number and date parsing accept the whole text or nothing.
 */
#include "people/person_form.h"

#include <fmt/format.h>

#include <charconv>

#include "clock/datetime.h"

namespace veko::people {

std::string_view trim_text(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string form_text(const FormMap& form, std::string_view key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : std::string(trim_text(it->second));
}

bool form_flag(const FormMap& form, std::string_view key) {
  auto it = form.find(key);
  if (it == form.end()) return false;
  return it->second == "1" || it->second == "true" || it->second == "on";
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so a three-byte Chinese character
// counts as one.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Result<std::optional<std::string>> form_text_max(const FormMap& form, std::string_view key,
                                                 std::size_t limit, std::string_view label) {
  std::string v = form_text(form, key);
  if (v.empty()) return std::optional<std::string>{};
  if (utf8_length(v) > limit) return fail(fmt::format("{}最多 {} 字", label, limit));
  return std::optional<std::string>(std::move(v));
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty()) return std::nullopt;
  // A minus sign is accepted but a plus sign or leading blank is not. Overflow sets ec, and "12a"
  // fails because end stops at the a.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<IsoDate> check_iso_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i != 4 && i != 7 && (t[i] < '0' || t[i] > '9')) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  IsoDate d{num(0, 4), static_cast<unsigned>(num(5, 2)), static_cast<unsigned>(num(8, 2))};
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;
  // Needs the month already checked; 2023-02-29 is refused here, 2024-02-29 passes.
  if (d.day > days_in_month(d.year, d.month)) return std::nullopt;
  return d;
}

}  // namespace veko::people
