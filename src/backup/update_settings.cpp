/*
 * Reads three-part version numbers strictly and writes single app_settings rows, inserting or
 * overwriting by key.
 */
#include "backup/update_settings.h"

#include <charconv>

namespace veko::backup {

std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos || end == pos) return std::nullopt;
    const char* first = text.data() + pos;
    const char* last = text.data() + end;
    // A leading "+" on a number is allowed, as the publisher may write one.
    if (*first == '+') ++first;
    // A lone "+" has no digits left.
    if (first == last) return std::nullopt;
    auto [ptr, ec] = std::from_chars(first, last, parts[i]);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    pos = end + 1;
  }
  return Version{parts[0], parts[1], parts[2]};
}

Result<void> write_update_setting(db::Connection& conn, std::string_view key,
                                  std::string_view value) {
  VEKO_TRY(conn.execute(
      "INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2",
      key, value));
  return {};
}

}  // namespace veko::backup
