// Shared by the benchmarks: a pass-through SQLite VFS that counts xSync (so "syncs
// per item" is what the disk really did), the process's peak memory and thread
// count, printed beside every figure, and the time per call of a loop.
#pragma once

#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "db/sqlite.h"

namespace veko::bench {

// ---- a VFS that forwards everything and counts xSync ------------------------

inline std::atomic<std::uint64_t> g_syncs{0};
inline sqlite3_vfs* g_real = nullptr;

struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;
};

inline sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

inline int c_close(sqlite3_file* f) {
  int rc = real_of(f)->pMethods ? real_of(f)->pMethods->xClose(real_of(f)) : SQLITE_OK;
  sqlite3_free(real_of(f));
  return rc;
}
inline int c_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
inline int c_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
inline int c_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
// Time spent inside xSync, so a benchmark can tell the disk's share of a run
// from everything between the syncs.
inline std::atomic<std::uint64_t> g_sync_ns{0};

inline int c_sync(sqlite3_file* f, int flags) {
  g_syncs++;
  const auto start = std::chrono::steady_clock::now();
  const int rc = real_of(f)->pMethods->xSync(real_of(f), flags);
  g_sync_ns += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return rc;
}
inline int c_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
inline int c_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
inline int c_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
inline int c_check(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
inline int c_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
inline int c_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
inline int c_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
inline int c_shm_map(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, s, e, p);
}
inline int c_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); }
inline void c_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
inline int c_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }

inline const sqlite3_io_methods kCountingIo = {2,        c_close,  c_read,   c_write,   c_truncate,    c_sync,
                                        c_size,   c_lock,   c_unlock, c_check,   c_control,     c_sector,
                                        c_device, c_shm_map, c_shm_lock, c_shm_barrier, c_shm_unmap, nullptr,
                                        nullptr};

inline int c_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* cf = reinterpret_cast<CountingFile*>(f);
  cf->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_real->szOsFile));
  std::memset(cf->real, 0, g_real->szOsFile);
  int rc = g_real->xOpen(g_real, name, cf->real, flags, out);
  cf->base.pMethods = cf->real->pMethods ? &kCountingIo : nullptr;
  if (!cf->base.pMethods) sqlite3_free(cf->real);
  return rc;
}

inline sqlite3_vfs g_counting;

// Call before anything opens a database.
inline void install_counting_vfs() {
  db::configure_sqlite_library();
  g_real = sqlite3_vfs_find(nullptr);
  g_counting = *g_real;
  g_counting.zName = "counting";
  g_counting.szOsFile = sizeof(CountingFile);
  g_counting.xOpen = c_open;
  g_counting.pAppData = nullptr;
  sqlite3_vfs_register(&g_counting, 1);
}

// ---- measurements -----------------------------------------------------------

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Milliseconds per call of `f` over `iterations` calls after one warm-up call.
template <class F>
double ms_per_call(int iterations, F&& f) {
  f();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / iterations;
}

inline long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace veko::bench
