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

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;

// ---- a VFS that forwards everything and counts xSync ------------------------

std::atomic<std::uint64_t> g_syncs{0};
sqlite3_vfs* g_real = nullptr;

struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int c_close(sqlite3_file* f) {
  int rc = real_of(f)->pMethods ? real_of(f)->pMethods->xClose(real_of(f)) : SQLITE_OK;
  sqlite3_free(real_of(f));
  return rc;
}
int c_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int c_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int c_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
int c_sync(sqlite3_file* f, int flags) {
  g_syncs++;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int c_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
int c_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int c_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int c_check(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
int c_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int c_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int c_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int c_shm_map(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, s, e, p);
}
int c_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); }
void c_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int c_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }

const sqlite3_io_methods kCountingIo = {2,        c_close,  c_read,   c_write,   c_truncate,    c_sync,
                                        c_size,   c_lock,   c_unlock, c_check,   c_control,     c_sector,
                                        c_device, c_shm_map, c_shm_lock, c_shm_barrier, c_shm_unmap, nullptr,
                                        nullptr};

int c_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* cf = reinterpret_cast<CountingFile*>(f);
  cf->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_real->szOsFile));
  std::memset(cf->real, 0, g_real->szOsFile);
  int rc = g_real->xOpen(g_real, name, cf->real, flags, out);
  cf->base.pMethods = cf->real->pMethods ? &kCountingIo : nullptr;
  if (!cf->base.pMethods) sqlite3_free(cf->real);
  return rc;
}

sqlite3_vfs g_counting;

void install_counting_vfs() {
  g_real = sqlite3_vfs_find(nullptr);
  g_counting = *g_real;
  g_counting.zName = "counting";
  g_counting.szOsFile = sizeof(CountingFile);
  g_counting.xOpen = c_open;
  g_counting.pAppData = nullptr;
  sqlite3_vfs_register(&g_counting, 1);
}

// ---- measurements -----------------------------------------------------------

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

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
  (void)conn->execute("UPDATE configured_devices SET retired_at=datetime('now')");
  for (auto& t : threads) t.join();
  return run;
}

void report(const char* label, int events, const Run& r, const DiskRate& disk) {
  const double rate = events / r.seconds;
  const double syncs = static_cast<double>(r.syncs) / events;
  const double commits = syncs / disk.syncs_per_commit;
  fmt::print("{:<24} {:>6.0f} events/s  {:>5.2f} commits/event ({:.2f} syncs)  {:>5.1f}% of the disk's sync rate "
             "(limit {:.0f} events/s)  peak threads {}\n",
             label, rate, commits, syncs, 100.0 * rate * syncs / disk.syncs_per_second(),
             disk.syncs_per_second() / syncs, r.peak_threads);
}

}  // namespace

int main() {
  install_counting_vfs();
  test::TempDir dir;
  const DiskRate disk = disk_rate(dir.file("sync.db"));
  fmt::print("baseline, same run: {:.0f} synchronous commits/s on this disk ({:.2f} syncs each)\n",
             disk.commits_per_second, disk.syncs_per_commit);
  fmt::print("peak threads include the in-process simulators (one thread each)\n");
  constexpr int kEvents = 10000;
  report("1 controller x 10000", kEvents, drain(dir.file("one.db"), 1, kEvents), disk);
  report("50 controllers x 200", kEvents, drain(dir.file("fifty.db"), 50, kEvents / 50), disk);
  fmt::print("peak memory: {} MB\n", peak_rss_mb());
  return 0;
}
