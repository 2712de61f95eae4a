// The snapshot machinery behind door events: a 32-place queue that never makes
// a producer wait, 2..4 "cam-snap-{}" workers, one capture at a time per
// camera, a 1.5 s reuse of a camera's last picture, pauses with back-off for
// failing cameras (15 minutes for a wrong password) and process-wide counters.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cameras/event_snapshots.h"
#include "cameras/http_capture.h"

namespace veko::cameras {

struct CaptureStats {
  std::atomic<std::uint64_t> ok{0}, failed{0}, skip_queue_full{0}, skip_paused{0}, skip_drift{0}, panics{0};
};
CaptureStats& capture_stats();
nlohmann::ordered_json capture_stats_json();

// SipHash-1-3 (keys 0) over URL, username and password, each followed by 0xFF:
// a pause never outlives a change of these settings.
std::uint64_t camera_settings_fingerprint(std::string_view url, std::string_view username,
                                          std::string_view password);
std::uint64_t siphash13_zero_key(std::string_view bytes);

// The mutex a capture or probe of this camera holds.
std::shared_ptr<std::mutex> camera_capture_lock(std::int64_t camera_id);
bool camera_paused(std::int64_t camera_id, std::uint64_t fingerprint);
void clear_camera_failures(std::int64_t camera_id);
// A successful test shot counts as the camera's latest capture.
void remember_recent_capture(std::int64_t camera_id, const CapturedImage& image);
// A deleted camera leaves no lock, cached picture or pause behind.
void forget_camera(std::int64_t camera_id);
// Seconds a camera pauses after its n-th failure in a row, or 900 for a wrong password.
std::int64_t capture_pause_seconds(std::uint32_t failures, bool authentication);

// Runs one job to its end on the calling thread (the workers' body).
void process_snapshot_job(const SnapshotJob& job);

class SnapshotQueue {
 public:
  // workers 0: nothing takes jobs (tests of the bound). Workers share the
  // queue's state, so they outlive the object without a stop path.
  SnapshotQueue(std::size_t capacity, std::size_t workers);
  // False (and counted) when the camera is paused or the queue is full.
  bool post(SnapshotJob job);

  struct State {
    std::size_t capacity = 0;
    std::mutex mu;
    std::condition_variable ready;
    std::deque<SnapshotJob> jobs;
  };

 private:
  std::shared_ptr<State> state_;
};

// The process queue, with its workers started on first use.
SnapshotQueue& snapshot_queue();

}  // namespace veko::cameras
