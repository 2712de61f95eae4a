#include "cameras/event_snapshots.h"

#include <algorithm>

namespace veko::cameras {

Result<std::vector<Camera>> cameras_for_event_door(db::Connection& conn, const std::string&,
                                                         std::string_view key) {
  std::vector<Camera> out;
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT c.id,c.name,c.brand,c.host,c.port,c.channel,c.snapshot_url,c.username,"
                               "c.password,c.allow_insecure_tls,c.mode,c.delay_ms,c.enabled FROM cameras c "
                               "JOIN camera_doors d ON d.camera_id=c.id WHERE d.device_key=?1 AND c.enabled=1 "
                               "AND c.mode<>'off' ORDER BY c.id"));
  st.bind(1, key);
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    out.push_back(Camera{s.int64(0), s.text(1), s.text(2), s.text(3), s.int64(4), s.int64(5), s.text(6),
                               s.text(7), s.text(8), s.int64(9) != 0, s.text(10), static_cast<std::uint32_t>(std::max<std::int64_t>(0, s.int64(11))), s.int64(12) != 0});
  }));
  return out;
}

SnapshotJob enqueue_event_snapshots(Camera camera, const std::string& path, std::string_view trigger,
                                    std::int64_t event_id, std::string_view date) {
  return SnapshotJob{std::move(camera), path, std::string(trigger), event_id, std::string(date)};
}

void queue_snapshot_capture(SnapshotJob) {}

std::atomic<std::uint64_t>& snapshot_skip_drift() {
  static std::atomic<std::uint64_t> skipped{0};
  return skipped;
}

void snapshot_pruner_loop(std::string) {}

}  // namespace veko::cameras
