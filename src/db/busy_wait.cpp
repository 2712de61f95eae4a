/*
 * Lets connections wait for SQLite locks on a shared condition variable. install_busy_wait
 * registers the callbacks: commits and rollbacks raise a counter and wake the waiters, while
 * on_busy sleeps until the counter moves or 2 ms pass, then asks SQLite to retry until the limit
 * is reached.
 */
#include "db/busy_wait.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace veko::db {
namespace {

constexpr int kAutoCheckpointPages = 1000;
constexpr auto kLongestWait = std::chrono::milliseconds(2);

struct Released {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t commits = 0;
};

Released& released() {
  static Released r;
  return r;
}

void wake_waiters() {
  Released& r = released();
  {
    std::lock_guard lock(r.mu);
    ++r.commits;
  }
  r.cv.notify_all();
}

int on_wal_commit(void*, sqlite3* db, const char* name, int pages) {
  wake_waiters();
  // The result is dropped because an error returned from this hook would be reported by a commit
  // that has already happened.
  if (pages >= kAutoCheckpointPages) (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

void on_rollback(void*) { wake_waiters(); }

// Real time, as SQLite's own busy timeout: a test's fake clock must not make a
// wait for another connection endless.
thread_local std::chrono::steady_clock::time_point wait_started;

int on_busy(void* limit_ms, int count) {
  const auto now = std::chrono::steady_clock::now();
  // SQLite passes count 0 on the first call of a wait, which starts the time limit.
  if (count == 0) wait_started = now;
  const auto limit = std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(limit_ms));
  if (now - wait_started >= limit) return 0;
  Released& r = released();
  std::unique_lock lock(r.mu);
  // A release just before this line is already counted and wakes nobody; the 2 ms cap bounds that
  // delay.
  const std::uint64_t seen = r.commits;
  r.cv.wait_for(lock, kLongestWait, [&] { return r.commits != seen; });
  return 1;
}

}  // namespace

Result<void> install_busy_wait(Connection& conn, std::chrono::milliseconds limit) {
  sqlite3* db = conn.raw();
  // The limit travels inside the pointer argument itself, so there is no object to keep alive;
  // on_busy casts it back.
  if (int rc = sqlite3_busy_handler(db, on_busy, reinterpret_cast<void*>(static_cast<std::intptr_t>(limit.count())));
      rc != SQLITE_OK)
    return std::unexpected(sqlite_error(db, rc));
  (void)sqlite3_wal_hook(db, on_wal_commit, nullptr);
  (void)sqlite3_rollback_hook(db, on_rollback, nullptr);
  return {};
}

}  // namespace veko::db
