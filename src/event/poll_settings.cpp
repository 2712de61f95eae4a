/*
 * Reads poll intervals from settings, where a missing or unusable value gives the fallback but a
 * failed database read is passed on as an error.
 */
#include "event/poll_settings.h"

#include <charconv>

#include "db/settings.h"

namespace veko::event {
namespace {

Result<std::chrono::milliseconds> read_interval(db::Connection& conn, std::string_view key, int fallback) {
  VEKO_TRY_ASSIGN(auto value, db::read_setting(conn, key));
  int ms = 0;
  if (value) {
    const std::string& s = *value;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    // The whole text must be the number: "1500" passes, "1500ms" stops early and "499" is out of
    // range, so the last two give the fallback.
    if (ec == std::errc{} && end == s.data() + s.size() && !s.starts_with('-') && ms >= 500 && ms <= 30000)
      return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(fallback);
}

}  // namespace

Result<std::chrono::milliseconds> read_event_idle_poll_ms(db::Connection& conn) {
  return read_interval(conn, "event_idle_poll_ms", 1500);
}

Result<std::chrono::milliseconds> read_branch_event_idle_poll_ms(db::Connection& conn) {
  return read_interval(conn, "branch_event_idle_poll_ms", 3000);
}

}  // namespace veko::event
