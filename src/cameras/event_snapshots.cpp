/*
 * Chooses the cameras linked to a door and hands their capture jobs to the snapshot queue. For a
 * door command, cameras_for_event_door supplies the cameras, enqueue_event_snapshots builds a job
 * for each suitable one, and queue_snapshot_capture posts it. Trouble in finding cameras leads to
 * no snapshots, not to an error for the caller.
 */
#include "cameras/event_snapshots.h"

#include <algorithm>

#include "cameras/snapshot_queue.h"
#include "clock/datetime.h"
#include "db/feature_modules.h"

namespace veko::cameras {

Result<std::vector<Camera>> cameras_for_event_door(db::Connection& conn, const std::string&, std::string_view key) {
  std::vector<Camera> out;
  auto modules = db::load_feature_modules(conn);
  // A disabled camera module and a failed settings read both give an empty list.
  if (!modules || !modules->cameras) return out;
  auto st = conn.prepare(
      "SELECT c.id,c.name,c.brand,c.host,c.port,c.channel,c.snapshot_url,c.username,"
      "c.password,c.allow_insecure_tls,c.mode,c.delay_ms,c.enabled FROM cameras c "
      "JOIN camera_doors d ON d.camera_id=c.id WHERE d.device_key=?1 AND c.enabled=1 "
      "AND c.mode<>'off' ORDER BY c.id");
  if (!st) return out;
  st->bind(1, key);
  auto rows = st->each_row([&](db::Statement& s) {
    // The fields are filled by position, so the column order of the query must follow the Camera
    // struct. The password is passed on as stored, without being decrypted here.
    out.push_back(Camera{s.int64(0), s.text(1), s.text(2), s.text(3), s.int64(4), s.int64(5), s.text(6), s.text(7),
                         s.text(8), s.int64(9) != 0, s.text(10),
                         static_cast<std::uint32_t>(std::clamp<std::int64_t>(s.int64(11), 0, UINT32_MAX)),
                         s.int64(12) != 0});
  });
  // Drops the cameras already collected when reading fails midway, so callers never get part of a
  // list.
  if (!rows) out.clear();
  return out;
}

// Only builds the job; the caller must post it. The first ten characters of the time are kept,
// which is the day in a YYYY-MM-DD text.
SnapshotJob enqueue_event_snapshots(Camera camera, const std::string& path, std::string_view origin,
                                    std::int64_t event_id, std::string_view event_time) {
  return SnapshotJob{std::move(camera), path, std::string(origin), event_id, std::string(event_time.substr(0, 10))};
}

void queue_door_command_snapshots(db::Connection& conn, const std::string& path, std::string_view key,
                                  std::int64_t command_id) {
  auto cameras = cameras_for_event_door(conn, path, key);
  if (!cameras) return;
  const std::string today = today_text();
  // Door commands are captured only by cameras in mode "all". The command id travels in the job's
  // event id field, with "system" as origin.
  for (auto& c : *cameras)
    if (c.mode == "all") queue_snapshot_capture(enqueue_event_snapshots(std::move(c), path, "system", command_id, today));
}

void queue_snapshot_capture(SnapshotJob job) { snapshot_queue().post(std::move(job)); }

// Gives the live counter itself, not a copy, so callers can change it.
std::atomic<std::uint64_t>& snapshot_skip_drift() { return capture_stats().skip_drift; }

}  // namespace veko::cameras
