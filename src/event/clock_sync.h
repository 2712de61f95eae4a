// Keeps the controllers' clocks equal to the host's local time (UTC+8): the
// clock-sync settings, one run per slot and day for every active controller, a
// clock written only when the host year is trusted, every write proven by reading
// the clock back and recorded in clock_sync_runs and device_clock.
// Thread-safety: run_clock_sync starts one thread per controller address for the
// length of a run; each opens its own connection. The controller lock keeps a
// write and its read-back together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

struct ClockSyncSettings {
  bool enabled = true;
  bool startup = false;
  std::vector<std::string> times{"00:00"};
};

// The plan used when the settings cannot be read: enabled, no start-up sync, 00:00.
ClockSyncSettings default_clock_sync_times();

// The plan from the three stored values (nullopt = no row).
ClockSyncSettings clock_sync_settings_from(const std::optional<std::string>& enabled,
                                           const std::optional<std::string>& startup,
                                           const std::optional<std::string>& times);

Result<std::optional<std::string>> read_setting_text(db::Connection& conn, std::string_view key);
Result<ClockSyncSettings> load_clock_sync_settings(db::Connection& conn);

}  // namespace veko::event
