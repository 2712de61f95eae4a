#include "event/clock_sync.h"

#include "db/settings.h"

namespace veko::event {

ClockSyncSettings default_clock_sync_times() { return ClockSyncSettings{}; }

ClockSyncSettings clock_sync_settings_from(const std::optional<std::string>& enabled,
                                           const std::optional<std::string>& startup,
                                           const std::optional<std::string>& times) {
  ClockSyncSettings s;
  s.enabled = !enabled || *enabled == "1";
  s.startup = startup && *startup == "1";
  if (times) {
    s.times.clear();
    std::string_view rest = *times;
    while (true) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (!item.empty()) s.times.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return s;
}

Result<std::optional<std::string>> read_setting_text(db::Connection& conn, std::string_view key) {
  return db::read_setting(conn, key);
}

Result<ClockSyncSettings> load_clock_sync_settings(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto enabled, read_setting_text(conn, "clock_sync_enabled"));
  VEKO_TRY_ASSIGN(auto startup, read_setting_text(conn, "clock_sync_startup"));
  VEKO_TRY_ASSIGN(auto times, read_setting_text(conn, "clock_sync_times"));
  return clock_sync_settings_from(enabled, startup, times);
}

}  // namespace veko::event
