/*
 * Runs camera captures in the background and remembers how each camera has been doing. A job
 * passes from post through the shared deque to worker_loop, then process_snapshot_job, which takes
 * the camera's mutex, and run_locked, which captures, stores the picture and records the outcome.
 * Pauses, recent pictures and camera mutexes live in process-wide tables. A failure sets a pause
 * that both post and run_locked consult, and a success clears it.
 */
#include "cameras/snapshot_queue.h"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>

#include "cameras/camera_secret.h"
#include "cameras/snapshot_store.h"
#include "clock/clock.h"
#include "core/text_units.h"
#include "db/open.h"

namespace veko::cameras {
namespace {

using Instant = std::chrono::steady_clock::time_point;
// Matched as a prefix of the capture's error text, so it must stay equal to the start of that
// message; otherwise a wrong password gets the short back-off.
constexpr std::string_view kAuthFailure = "攝影機帳號或密碼錯誤";

// b must be 1..63, because a shift by 64 is undefined. The calls here use 13, 16, 17, 21 and 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  // One message word goes into v3 before the round and into v0 after it. The order is part of the
  // hash.
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// An entry stays after its pause has ended, so the next failure continues the count instead of
// starting at 1.
struct Failure {
  Instant pause_until;
  std::uint32_t count = 0;
};

struct Recent {
  CapturedImage image;
  Instant at;
};

// Each table behind its own lock; never two held at once.
struct Tables {
  // These guard the maps only and are held for short lookups. The mutexes inside locks are the
  // ones held for a whole capture.
  std::mutex locks_mu, failures_mu, recent_mu;
  std::map<std::int64_t, std::shared_ptr<std::mutex>> locks;
  std::map<std::pair<std::int64_t, std::uint64_t>, Failure> failures;
  std::map<std::int64_t, Recent> recent;
};
Tables& tables() {
  static Tables t;
  return t;
}

Instant now() { return clock().steady_now(); }

// Matches on the camera id alone, so entries for older settings of the camera go as well.
void drop_failures_of(std::int64_t id) {
  auto& t = tables();
  std::lock_guard lock(t.failures_mu);
  std::erase_if(t.failures, [&](const auto& e) { return e.first.first == id; });
}

std::optional<CapturedImage> recent_capture(std::int64_t id) {
  auto& t = tables();
  std::lock_guard lock(t.recent_mu);
  auto it = t.recent.find(id);
  if (it == t.recent.end() || now() - it->second.at > std::chrono::milliseconds(1500)) return std::nullopt;
  return it->second.image;
}

// The pause it set, in seconds.
std::int64_t record_failure(std::int64_t id, std::uint64_t fp, bool auth) {
  auto& t = tables();
  std::lock_guard lock(t.failures_mu);
  const auto n = now();
  // Entries whose pause ended an hour or more ago are dropped, for all cameras. A camera failing
  // again after that starts at count 1.
  std::erase_if(t.failures, [&](const auto& e) { return n - e.second.pause_until >= std::chrono::seconds(3600); });
  auto& f = t.failures[{id, fp}];
  // Stops at the maximum, since wrapping to 0 would bring back the shortest pause.
  if (f.count < UINT32_MAX) ++f.count;
  const auto pause = capture_pause_seconds(f.count, auth);
  // A second failure that is not about the password gives count 2 and a pause of 60 s from now.
  f.pause_until = n + std::chrono::seconds(pause);
  return pause;
}

void update_camera_error(db::Connection& conn, std::int64_t id, const std::string& message) {
  auto st = conn.prepare("UPDATE cameras SET last_error=?2 WHERE id=?1");
  if (!st) return;
  st->bind_all(id, utf8_prefix(message, 240));
  (void)st->run();
}

void record_success(db::Connection& conn, std::int64_t id, std::uint64_t latency) {
  auto st = conn.prepare(
      "UPDATE cameras SET last_ok_at=datetime('now','+8 hours'),last_error='',last_latency_ms=?2 WHERE id=?1");
  if (!st) return;
  st->bind_all(id, static_cast<std::int64_t>(latency));
  (void)st->run();
}

Result<CapturedImage> capture_for(const SnapshotJob& job) {
  // Events close together share one picture without contacting the camera again. The reused image
  // keeps the latency of its original capture.
  if (auto r = recent_capture(job.camera.id)) {
    drop_failures_of(job.camera.id);
    return *r;
  }
  // An error here returns like a failed capture, so run_locked counts it and pauses the camera.
  VEKO_TRY_ASSIGN(auto password, reveal_camera_password(job.camera.password));
  auto shot = fetch_camera_snapshot({job.camera.snapshot_url, job.camera.username, password,
                                     capture_timeout_ms(job.camera.snapshot_url), job.camera.allow_insecure_tls});
  if (shot) remember_recent_capture(job.camera.id, *shot);
  return shot;
}

void run_locked(const SnapshotJob& job, std::uint64_t fp) {
  // Checked again under the camera's mutex: an earlier job may have failed while this one sat in
  // the queue or waited for the lock.
  if (camera_paused(job.camera.id, fp)) {
    capture_stats().skip_paused++;
    return;
  }
  auto shot = capture_for(job);
  std::string message;
  if (!shot) {
    const auto& e = shot.error().message;
    const bool auth = std::string_view(e).starts_with(kAuthFailure);
    const auto pause = record_failure(job.camera.id, fp, auth);
    capture_stats().failed++;
    message = auth ? fmt::format("{}；已暫停自動抓拍 {} 分鐘，請修改帳密或按「重拍」確認", e, pause / 60)
                   : fmt::format("{}（自動抓拍 {} 秒後再試）", e, pause);
  }
  // Opened only after the capture, so no connection is held while the camera answers.
  auto conn = db::open_database(job.database_path);
  if (!conn) return;
  if (!shot) return update_camera_error(*conn, job.camera.id, message);
  if (!store_snapshot(*conn, job.database_path, job, shot->jpeg)) return;
  capture_stats().ok++;
  record_success(*conn, job.camera.id, shot->latency_ms);
}

void worker_loop(std::shared_ptr<SnapshotQueue::State> state) {
  for (;;) {
    std::unique_lock lock(state->mu);
    // The predicate covers spurious wake-ups and jobs posted before this worker began to wait.
    state->ready.wait(lock, [&] { return !state->jobs.empty(); });
    SnapshotJob job = std::move(state->jobs.front());
    state->jobs.pop_front();
    // Released before the job runs; otherwise producers and the other workers would wait for a
    // whole capture.
    lock.unlock();
    try {
      process_snapshot_job(job);
    } catch (...) {
      capture_stats().panics++;  // a defect in one job never stops the worker
    }
  }
}

// hardware_concurrency may give 0 for unknown, which becomes 2. One core also gives 2, and 16
// cores give 4.
std::size_t worker_count() {
  const auto n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : std::clamp<std::size_t>(n, 2, 4);
}

}  // namespace

CaptureStats& capture_stats() {
  static CaptureStats s;
  return s;
}

// Counters are loaded one after another, so the figures need not belong to a single instant.
nlohmann::ordered_json capture_stats_json() {
  auto& s = capture_stats();
  nlohmann::ordered_json o;
  o["ok"] = s.ok.load();
  o["failed"] = s.failed.load();
  o["skip_queue_full"] = s.skip_queue_full.load();
  o["skip_paused"] = s.skip_paused.load();
  o["skip_drift"] = s.skip_drift.load();
  o["panics"] = s.panics.load();
  return o;
}

std::uint64_t siphash13_zero_key(std::string_view in) {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Builds the word with the first byte lowest, whatever the host's byte order: bytes 01 02
    // followed by six zeros give 0x0201.
    for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + static_cast<std::size_t>(b)];
    s.block(m);
  }
  // The last word holds the length modulo 256 in its top byte and the 0..7 leftover bytes below.
  // For 11 bytes, one block is taken above, then 0x0B goes on top and three bytes at shifts 0, 8
  // and 16.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
  s.block(last);
  s.v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t camera_settings_fingerprint(std::string_view url, std::string_view username,
                                          std::string_view password) {
  std::string bytes;
  for (auto part : {url, username, password}) {
    bytes += part;
    // The separator keeps field borders in the hash: "ab","c" and "a","bc" differ. 0xFF does not
    // occur in valid UTF-8.
    bytes += '\xFF';
  }
  return siphash13_zero_key(bytes);
}

// Shared ownership lets a holder finish with the mutex even after forget_camera has erased its
// table entry.
std::shared_ptr<std::mutex> camera_capture_lock(std::int64_t id) {
  auto& t = tables();
  std::lock_guard lock(t.locks_mu);
  auto& m = t.locks[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

bool camera_paused(std::int64_t id, std::uint64_t fp) {
  auto& t = tables();
  std::lock_guard lock(t.failures_mu);
  auto it = t.failures.find({id, fp});
  return it != t.failures.end() && it->second.pause_until > now();
}

void clear_camera_failures(std::int64_t id) { drop_failures_of(id); }

void remember_recent_capture(std::int64_t id, const CapturedImage& image) {
  auto& t = tables();
  {
    std::lock_guard lock(t.recent_mu);
    const auto n = now();
    // Each store also drops pictures older than 6 s for all cameras, so images of idle cameras do
    // not pile up past the next capture.
    std::erase_if(t.recent, [&](const auto& e) { return n - e.second.at > std::chrono::milliseconds(6000); });
    t.recent[id] = {image, n};
  }
  // Runs after the block above has released recent_mu, which keeps to one table lock at a time.
  drop_failures_of(id);
}

void forget_camera(std::int64_t id) {
  auto& t = tables();
  {
    std::lock_guard lock(t.locks_mu);
    t.locks.erase(id);
  }
  {
    std::lock_guard lock(t.recent_mu);
    t.recent.erase(id);
  }
  drop_failures_of(id);
}

std::int64_t capture_pause_seconds(std::uint32_t failures, bool authentication) {
  // A wrong password pauses for the full time from the first failure, whatever the count.
  if (authentication) return 900;
  switch (failures) {
    case 0:
    case 1: return 30;
    case 2: return 60;
    case 3: return 120;
    default: return 300;
  }
}

void process_snapshot_job(const SnapshotJob& job) {
  // The wait, capped at 3 s, comes before the camera's mutex is taken, so it does not hold up
  // other captures of that camera.
  if (job.camera.delay_ms > 0) clock().sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(job.camera.delay_ms, 3000)));
  // Hashes the password as the job carries it, before it is revealed. post must use the same
  // fields, or its lookup would miss the pauses recorded here.
  const auto fp = camera_settings_fingerprint(job.camera.snapshot_url, job.camera.username, job.camera.password);
  auto lock = camera_capture_lock(job.camera.id);
  std::lock_guard hold(*lock);
  run_locked(job, fp);
}

SnapshotQueue::SnapshotQueue(std::size_t capacity, std::size_t workers) : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      std::thread t(worker_loop, state_);
      pthread_setname_np(t.native_handle(), fmt::format("cam-snap-{}", i).c_str());
      // A joinable std::thread that is destroyed ends the process, so the thread is detached.
      t.detach();
    } catch (const std::system_error&) {
      // A thread that cannot start is skipped; the others carry the queue.
    }
  }
}

bool SnapshotQueue::post(SnapshotJob job) {
  const auto fp = camera_settings_fingerprint(job.camera.snapshot_url, job.camera.username, job.camera.password);
  // Refused before queueing, so jobs of a paused camera take no places from working ones.
  if (camera_paused(job.camera.id, fp)) {
    capture_stats().skip_paused++;
    return false;
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->jobs.size() >= state_->capacity) {
      capture_stats().skip_queue_full++;
      return false;
    }
    state_->jobs.push_back(std::move(job));
  }
  state_->ready.notify_one();
  return true;
}

SnapshotQueue& snapshot_queue() {
  static SnapshotQueue queue(32, worker_count());
  return queue;
}

}  // namespace veko::cameras
