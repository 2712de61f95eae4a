// Keeps the controllers' clocks equal to the host's local time (UTC+8): the
// clock-sync settings, one run per slot and day for every active controller, a
// clock written only when the host year is trusted, every write proven by reading
// the clock back and recorded in clock_sync_runs and device_clock.
// Thread-safety: run_clock_sync starts one thread per controller address for the
// length of a run; each opens its own connection. The controller lock keeps a
// write and its read-back together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/commands.h"
#include "server/operations.h"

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

inline constexpr std::string_view kClockYearLocked =
    "主機系統時間異常（年份早於 2026），已鎖定禁止對卡機寫入校時";

// True when the local year of now is after 2025.
bool host_time_plausible();

// One clock write to a controller and its read-back, under the controller's lock.
struct ClockWrite {
  server::WriteOutcome outcome = server::WriteOutcome::NoAck;
  std::optional<protocol::ControllerClock> written;  // what was sent
  std::optional<protocol::ControllerClock> read_back;
  std::optional<std::string> refused;  // why nothing was sent
};
ClockWrite write_controller_clock(const std::string& address, std::uint8_t node);
// Requires: the caller holds server::device_lock(address).
ClockWrite write_controller_clock_held(const std::string& address, std::uint8_t node);

// Seconds the controller is ahead of local now; none for a reading that is no date-time.
std::optional<std::int64_t> controller_clock_drift(const protocol::ControllerClock& c);
// Stores a reading and its drift in device_clock.
Result<void> save_clock_reading(db::Connection& conn, std::string_view device_key,
                                const protocol::ControllerClock& c);

// Starts the thread of one address during a run; tests replace it to make a start
// fail. nullptr restores the real one.
using ClockSyncThreadStarter = std::thread (*)(std::function<void()> work);
void set_clock_sync_thread_starter(ClockSyncThreadStarter starter);

// One sync run for all active controllers, recorded once per slot and date. An
// address whose thread cannot start counts as failed; the others still finish.
void run_clock_sync(const std::string& db_path, const std::string& slot,
                    const std::string& run_date, bool startup);

// (verified, text) per node of one address; check_first reads before writing.
std::vector<std::pair<bool, std::string>> sync_device_clock(const std::string& db_path,
                                                            const std::string& address,
                                                            const std::vector<std::uint8_t>& nodes,
                                                            bool check_first);

}  // namespace veko::event
