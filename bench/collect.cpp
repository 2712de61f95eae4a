// Event collection throughput against simulated controllers on loopback: a
// backlog of 10,000 events drained from one controller, and the same number
// spread over 50 controllers drained at once. Every figure is read against the
// disk's own rate of synchronous commits, measured first in the same run, since
// each event must be durable several times over before it may leave a controller.
// Syncs are counted by a pass-through VFS, so "syncs per event" is what the disk
// really did.
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/device_key.h"
#include "db/open.h"
#include "event/collector.h"
#include "protocol/frame.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"
#include "process_stats.h"

namespace {

using namespace veko;
using namespace veko::bench;
using Clock = std::chrono::steady_clock;

struct DiskRate {
  double commits_per_second = 0;
  double syncs_per_commit = 0;
  double syncs_per_second() const { return commits_per_second * syncs_per_commit; }
};

// Single-row commits with the same connection settings as the collector's.
DiskRate disk_rate(const std::string& path) {
  auto conn = db::open_database(path);
  if (!conn) return {};
  (void)conn->exec_script("CREATE TABLE IF NOT EXISTS bench_sync(v INTEGER)");
  const int n = 500;
  const auto syncs = g_syncs.load();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) (void)conn->execute("INSERT INTO bench_sync(v) VALUES(?1)", i);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {n / seconds, static_cast<double>(g_syncs.load() - syncs) / n};
}

protocol::Bytes event_data(int i) {
  protocol::Bytes d(21, 0);
  d[0] = 1;
  d[1] = static_cast<std::uint8_t>(i % 60);
  d[2] = static_cast<std::uint8_t>((i / 60) % 60);
  d[3] = static_cast<std::uint8_t>((i / 3600) % 24);
  d[5] = static_cast<std::uint8_t>(1 + (i / 86400) % 28);
  d[6] = 3;
  d[7] = 26;
  d[10] = static_cast<std::uint8_t>(1 + i % 200);
  d[20] = static_cast<std::uint8_t>(i);
  return d;
}

struct Run {
  double seconds = 0;
  std::uint64_t syncs = 0;
  double sync_seconds = 0;
  std::size_t peak_threads = 0;
};

Run drain(const std::string& path, int controllers, int per_controller) {
  std::vector<std::unique_ptr<sim::ControllerSim>> sims;
  auto conn = db::open_database(path);
  for (int c = 0; c < controllers; ++c) {
    auto s = std::make_unique<sim::ControllerSim>(sim::Series::E, 1, fmt::format("127.0.0.{}", 2 + c % 200));
    (void)s->start();
    for (int i = 0; i < per_controller; ++i) s->push_event(sim::SimEvent{11, event_data(c * per_controller + i)});
    (void)conn->execute("INSERT INTO configured_devices(device_key,address,node,name) VALUES(?1,?2,1,?3)",
                        device_key(s->address(), 1), s->address(), fmt::format("bench {}", c));
    sims.push_back(std::move(s));
  }
  auto registry = std::make_shared<event::CollectorRegistry>();
  const auto syncs_before = g_syncs.load();
  const auto sync_ns_before = g_sync_ns.load();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& s : sims) {
    registry->add(s->address());
    threads.emplace_back(event::collect_events, path, s->address(), registry);
  }
  Run run;
  const std::int64_t total = static_cast<std::int64_t>(controllers) * per_controller;
  for (;;) {
    run.peak_threads = std::max(run.peak_threads, thread_count());
    auto done = conn->query_value<std::int64_t>("SELECT COUNT(*) FROM queue_advances WHERE state='confirmed'");
    if (done && *done >= total) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.syncs = g_syncs.load() - syncs_before;
  run.sync_seconds = static_cast<double>(g_sync_ns.load() - sync_ns_before) / 1e9;
  (void)conn->execute("UPDATE configured_devices SET retired_at=datetime('now')");
  for (auto& t : threads) t.join();
  return run;
}

void report(const char* label, int events, const Run& r, const DiskRate& disk) {
  const double rate = events / r.seconds;
  const double syncs = static_cast<double>(r.syncs) / events;
  const double commits = syncs / disk.syncs_per_commit;
  // The share of the drain's own time spent inside xSync reads the drain against
  // the syncs it really made, which are larger than the one-row baseline commits.
  fmt::print("{:<22} {:>6.0f} events/s  {:>5.2f} commits/event ({:.2f} syncs)  {:>5.1f}% of the disk's sync rate "
             "(limit {:.0f} events/s)  {:.0f}% of the drain's time in syncs   peak threads {}, peak memory {} MB\n",
             label, rate, commits, syncs, 100.0 * rate * syncs / disk.syncs_per_second(),
             disk.syncs_per_second() / syncs, 100.0 * r.sync_seconds / r.seconds, r.peak_threads, peak_rss_mb());
}

// The disk's rate right before and right after the drain: a shared disk's speed
// drifts, and a baseline taken minutes earlier would read the drain against
// another disk.
void measure(const test::TempDir& dir, const std::string& name, const char* label, int controllers,
             int per_controller) {
  const DiskRate before = disk_rate(dir.file(name + "-sync-before.db"));
  const Run run = drain(dir.file(name + ".db"), controllers, per_controller);
  const DiskRate after = disk_rate(dir.file(name + "-sync-after.db"));
  const DiskRate disk{(before.commits_per_second + after.commits_per_second) / 2,
                      (before.syncs_per_commit + after.syncs_per_commit) / 2};
  fmt::print("baseline, same run: {:.0f} synchronous commits/s before, {:.0f} after ({:.2f} syncs each)\n",
             before.commits_per_second, after.commits_per_second, disk.syncs_per_commit);
  report(label, controllers * per_controller, run, disk);
}

}  // namespace

int main() {
  install_counting_vfs();
  test::TempDir dir;
  fmt::print("peak threads include the in-process simulators (one thread each)\n");
  constexpr int kEvents = 10000;
  measure(dir, "one", "1 controller x 10000", 1, kEvents);
  measure(dir, "fifty", "50 controllers x 200", 50, kEvents / 50);
  return 0;
}
