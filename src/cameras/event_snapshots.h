// Camera snapshots tied to door events, as far as event collection meets them:
// which cameras watch a controller's doors, the snapshot job of one camera and
// one access event, and the process-wide count of snapshots skipped because the
// event was read too late. The snapshot queue and its workers are not built yet:
// jobs are accepted and dropped, and the pruner has nothing to prune.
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
  Camera camera;
  std::string database_path, trigger;
  std::int64_t event_id = 0;
  std::string event_date;
};

// The enabled cameras (mode not 'off') linked to the device key, in id order.
Result<std::vector<Camera>> cameras_for_event_door(db::Connection& conn, const std::string& database_path,
                                                         std::string_view device_key);

SnapshotJob enqueue_event_snapshots(Camera camera, const std::string& database_path, std::string_view trigger,
                                    std::int64_t event_id, std::string_view event_date);

// Posts the job on the camera queue; never fails.
void queue_snapshot_capture(SnapshotJob job);

std::atomic<std::uint64_t>& snapshot_skip_drift();

// The body of the "cam-pruner" thread.
void snapshot_pruner_loop(std::string database_path);

}  // namespace veko::cameras
