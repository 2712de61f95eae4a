// Waiting for the database's locks. SQLite's own busy timeout sleeps in steps that
// grow to 100 ms and never learns when a lock was let go, so with many writers
// (one collector per controller address) the disk idles while waiters sleep, and
// one waiter can lose every race until its time runs out with "database is
// locked". Here every commit of any connection in the process wakes the waiters,
// who try again at once; a lock held by another process is still retried every
// few milliseconds. The time limit is the same as the busy timeout's.
// Thread-safety: one process-wide condition variable; the handlers run on the
// thread of the waiting connection.
#pragma once

#include <chrono>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// Replaces the connection's busy handler and its WAL commit hook; the WAL hook
// keeps SQLite's automatic checkpoint at 1000 pages, which it replaces.
Result<void> install_busy_wait(Connection& conn, std::chrono::milliseconds limit);

}  // namespace veko::db
