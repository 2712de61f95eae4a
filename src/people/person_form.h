// Reading the person forms that the web interface posts: trimmed texts, on/off
// flags, length-limited texts and strict calendar dates.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::people {

// Decoded form or query: key to value (the same shape the router decodes into).
using FormMap = std::map<std::string, std::string, std::less<>>;

struct IsoDate {
  int year = 0;
  unsigned month = 0, day = 0;
};

std::string_view trim_text(std::string_view s);
std::string form_text(const FormMap& form, std::string_view key);
bool form_flag(const FormMap& form, std::string_view key);
// None when empty; "{label}最多 {limit} 字" when longer than `limit` characters.
Result<std::optional<std::string>> form_text_max(const FormMap& form, std::string_view key,
                                                 std::size_t limit, std::string_view label);
// Exactly "YYYY-MM-DD" naming a real day of year 1 or later.
std::optional<IsoDate> check_iso_date(std::string_view text);
std::optional<std::int64_t> whole_number(std::string_view text);
std::size_t utf8_length(std::string_view s);

}  // namespace veko::people
