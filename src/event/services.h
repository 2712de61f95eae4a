// The services of higher layers that event collection calls: punch export,
// camera snapshots, the closed-month note of the attendance engine and the
// long-running workers the launcher starts. Their owners live above this layer,
// so `serve` installs them here once at start; until then each is a no-op, which
// is exactly what a neighbour that is not built yet does.
// Thread-safe: installed once before the launcher starts, then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

struct DigestRow;

// A camera of a door as ingestion hands it to the snapshot queue.
struct EventCamera {
  std::int64_t id = 0;
  std::string mode;  // "abnormal": only abnormal events are captured
  std::string name, snapshot_url, username, password;  // password as stored
  std::uint32_t delay_ms = 0;
  bool allow_insecure_tls = false;
};

using ThreadBody = void (*)(std::string db_path);

struct NeighbourServices {
  // Reports and exports: marks a punch day for the automatic export.
  void (*queue_punch_export_day)(std::string_view date) = nullptr;
  // Cameras bound to a door of the device key (enabled, mode not 'off'), in id order.
  Result<std::vector<EventCamera>> (*cameras_for_event_door)(db::Connection&, const std::string& db_path,
                                                            std::string_view device_key) = nullptr;
  // Builds and posts the snapshot job of one camera for one access event.
  void (*capture_event_snapshot)(const EventCamera&, const std::string& db_path, std::int64_t event_id,
                                 std::string_view event_date) = nullptr;
  // Counts a snapshot skipped because the event was read too late.
  void (*count_snapshot_skip_drift)() = nullptr;
  // Attendance engine: records a punch that falls into a closed month (caller's transaction).
  Result<void> (*note_late_punch_for_closed_month)(db::Connection&, std::int64_t user_no,
                                                   std::string_view date, std::string_view time,
                                                   std::string_view source) = nullptr;
  // Attendance engine: posts a webhook document built from (event, title, message)
  // and records the outcome as the last notification error; the status or the failure.
  Result<long> (*send_attendance_webhook)(db::Connection&, const std::string& url, std::string_view event,
                                          std::string_view title, std::string_view message) = nullptr;
  // Attendance engine: stores a notification failure as the last error (none clears it).
  Result<void> (*record_notify_error)(db::Connection&, std::string_view title,
                                      const std::optional<std::string>& error) = nullptr;
  // Attendance engine: the exception rows of one date's day board, for the daily digest.
  Result<std::vector<DigestRow>> (*day_exception_rows)(db::Connection&, const std::string& date) = nullptr;
  // Thread bodies the launcher starts, in this order; the pruner gets the name "cam-pruner".
  ThreadBody recover_apply_queue = nullptr;
  ThreadBody recover_fingerprint_jobs = nullptr;
  ThreadBody run_scheduler = nullptr;
  ThreadBody auto_export_worker = nullptr;
  ThreadBody snapshot_pruner_loop = nullptr;
};

// Requires: called before the launcher starts, at most once per process (tests may repeat it).
void install_neighbour_services(const NeighbourServices& services);
const NeighbourServices& neighbour_services();

}  // namespace veko::event
