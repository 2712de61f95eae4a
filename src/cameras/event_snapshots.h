// Camera snapshots tied to door events: which cameras watch a door, the job of
// one camera for one event, and posting it on the snapshot queue.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/camera_registry.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::cameras {

struct SnapshotJob {
  Camera camera;  // password as stored; revealed by the worker
  std::string database_path;
  std::string event_origin;  // "card" (roveva_events) or "system" (door_commands)
  std::int64_t event_id = 0;
  std::string event_date;  // YYYY-MM-DD, the picture's folder
};

// The enabled cameras (mode not 'off') linked to the device key, in id order;
// none while the cameras module is off or the query fails.
Result<std::vector<Camera>> cameras_for_event_door(db::Connection& conn, const std::string& database_path,
                                                   std::string_view device_key);

// The event date is the first ten characters of the event time.
SnapshotJob enqueue_event_snapshots(Camera camera, const std::string& database_path, std::string_view origin,
                                    std::int64_t event_id, std::string_view event_time);

// After a door command is stored: one job per camera of the door whose mode is
// 'all', origin "system", dated today.
void queue_door_command_snapshots(db::Connection& conn, const std::string& database_path, std::string_view device_key,
                                  std::int64_t command_id);

// Posts the job on the camera queue; never blocks.
void queue_snapshot_capture(SnapshotJob job);

std::atomic<std::uint64_t>& snapshot_skip_drift();

}  // namespace veko::cameras
