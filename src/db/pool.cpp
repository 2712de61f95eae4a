/*
 * Lends SQLite connections per database path and takes them back for reuse. checkout_connection
 * pops an idle connection or opens one and wraps it in a PooledConnection, whose destructor offers
 * it back through return_connection_to_pool; a background worker keeps one connection in its own
 * slot instead. Two entries in the shared PoolState decide on reuse: whether the path is marked
 * migrated, and its generation number. forget_database_caches clears the first and raises the
 * second, so a connection lent before it is closed on return.
 */
#include "db/pool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "clock/clock.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "db/pool_state.h"

namespace veko::db {
namespace {

constexpr std::size_t kMaxIdlePerPath = 8;
constexpr auto kOffboardingInterval = std::chrono::seconds(15);

// Each item has its own lock; none is held across SQL. Only idle_mu is held while
// taking another (migrated_mu or generation_mu, each briefly), never the reverse.
struct PoolState {
  std::mutex migrated_mu;
  std::set<std::string, std::less<>> migrated;
  std::mutex idle_mu;
  std::map<std::string, std::vector<Connection>, std::less<>> idle;
  std::mutex sweep_mu;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_sweep;
  std::mutex generation_mu;
  // Counts the forgets of a path. Entries are not erased, so a number held by an older connection
  // does not come round again short of the counter wrapping.
  std::map<std::string, unsigned, std::less<>> generation;
};

PoolState& state() {
  static PoolState s;
  return s;
}

// Takes the most recently returned connection, as the vector is used as a stack; none when the
// path has no entry or an empty one.
std::optional<Connection> pop_idle(const std::string& path) {
  auto& s = state();
  std::lock_guard lock(s.idle_mu);
  auto it = s.idle.find(path);
  if (it == s.idle.end() || it->second.empty()) return std::nullopt;
  Connection c = std::move(it->second.back());
  it->second.pop_back();
  return c;
}

unsigned current_generation(const std::string& path) {
  auto& s = state();
  std::lock_guard lock(s.generation_mu);
  auto it = s.generation.find(path);
  return it == s.generation.end() ? 0 : it->second;
}

void return_connection_to_pool(const std::string& path, Connection conn, bool return_to_pool,
                               unsigned generation) {
  // A connection still inside a transaction is not kept: the next borrower would inherit its open
  // work and locks. It is closed when the parameter is destroyed.
  if (!return_to_pool || !is_poolable_path(path) || !conn.is_autocommit()) return;
  std::optional<Connection> closing;  // closed after the lock is released
  {
    auto& s = state();
    std::lock_guard lock(s.idle_mu);
    // Checked under the idle lock: a forget in between clears the stack only after
    // it has unmarked the path, so a connection to a replaced file never stays.
    auto& stack = s.idle[path];
    // With 8 connections already idle, a ninth is closed rather than stored.
    if (!is_path_migrated(path) || current_generation(path) != generation || stack.size() >= kMaxIdlePerPath) {
      closing = std::move(conn);
    } else {
      stack.push_back(std::move(conn));
    }
  }
}

}  // namespace

bool is_path_migrated(const std::string& path) {
  auto& s = state();
  std::lock_guard lock(s.migrated_mu);
  return s.migrated.contains(path);
}

void mark_path_migrated(const std::string& path) {
  if (!is_poolable_path(path)) return;
  auto& s = state();
  std::lock_guard lock(s.migrated_mu);
  s.migrated.insert(path);
}

bool is_poolable_path(std::string_view path) {
  // SQLite gives each connection to "" or ":memory:" a database of its own, so one cannot stand in
  // for another. The prefix test also catches names with options, such as
  // "file::memory:?cache=shared".
  return !path.empty() && path != ":memory:" && !path.starts_with("file::memory:");
}

PooledConnection::PooledConnection(std::string path, Connection conn, bool return_to_pool,
                                   unsigned generation)
    : path_(std::move(path)), conn_(std::move(conn)), return_to_pool_(return_to_pool), generation_(generation) {}

PooledConnection::~PooledConnection() {
  if (!conn_) return;
  Connection c = std::move(*conn_);
  conn_.reset();
  return_connection_to_pool(path_, std::move(c), return_to_pool_, generation_);
}

Connection& PooledConnection::get() {
  if (!conn_) {
    std::fputs("pooled connection already taken\n", stderr);
    std::abort();
  }
  return *conn_;
}

Connection PooledConnection::take() {
  Connection c = std::move(get());
  // Moving from the value leaves the optional engaged, so it must be reset; otherwise the
  // destructor would offer an emptied connection to the pool and a second take would not stop.
  conn_.reset();
  return c;
}

Result<PooledConnection> checkout_connection(const std::string& path) {
  // Read before a connection is popped or opened: if a forget finishes in between, this number is
  // stale and the connection is closed on return.
  const unsigned generation = current_generation(path);
  if (is_poolable_path(path) && is_path_migrated(path)) {
    if (auto idle = pop_idle(path)) {
      if (idle->is_autocommit()) return PooledConnection(path, std::move(*idle), true, generation);
      // Left inside a transaction: closing it rolls that back.
    }
  }
  // The mark is tested again because a forget may have cleared it since the first test. A marked
  // path takes the shorter way through open_connection, with the schema version checked before the
  // connection is lent.
  if (is_poolable_path(path) && is_path_migrated(path)) {
    VEKO_TRY_ASSIGN(Connection conn, open_connection(path));
    VEKO_TRY(prepare_connection(conn));
    VEKO_TRY_ASSIGN(int version, check_schema_version(conn));
    if (version == SCHEMA_VERSION) return PooledConnection(path, std::move(conn), true, generation);
    forget_database_caches(path);
  }
  // The forget above raised the generation, so the number read at the start would keep this new
  // connection out of the pool.
  const unsigned fresh = current_generation(path);
  VEKO_TRY_ASSIGN(Connection conn, open_database(path));
  return PooledConnection(path, std::move(conn), is_poolable_path(path), fresh);
}

Result<Connection*> worker_connection(WorkerConnection& slot) {
  const unsigned generation = current_generation(slot.path);
  if (slot.connection && slot.generation == generation && slot.connection->is_autocommit()) {
    if (throttled_offboarding_sweep(*slot.connection, slot.path)) {
      (void)prune_audit_log(*slot.connection, slot.path);
      return &*slot.connection;
    }
  }
  // The old connection is closed before the new one opens. If opening fails the slot stays empty,
  // and the next call tries again.
  slot.connection.reset();
  VEKO_TRY_ASSIGN(Connection conn, open_database(slot.path));
  slot.connection = std::move(conn);
  slot.generation = generation;
  return &*slot.connection;
}

Result<void> throttled_offboarding_sweep(Connection& conn, const std::string& path) {
  if (is_poolable_path(path)) {
    auto& s = state();
    const auto now = clock().steady_now();
    std::lock_guard lock(s.sweep_mu);
    auto it = s.last_sweep.find(path);
    if (it != s.last_sweep.end() && now - it->second < kOffboardingInterval) return {};
    // Stored before the sweep runs, so a second caller skips it meanwhile, and a failed sweep
    // counts as well. After a sweep at 100 s, a call at 114 s returns at once and one at 115 s
    // sweeps again.
    s.last_sweep[path] = now;
  }
  return offboarding_sweep(conn);
}

std::atomic<std::uint64_t> forget_epoch{0};

std::uint64_t pool_forget_epoch() { return forget_epoch.load(std::memory_order_acquire); }

// Drops idle connections only; the migrated mark and the generation stay as they are. The epoch is
// one counter for all paths and rises even when nothing was idle.
void forget_pool_path(const std::string& path) {
  forget_epoch.fetch_add(1, std::memory_order_acq_rel);
  std::vector<Connection> closing;  // closed after the lock is released
  auto& s = state();
  std::lock_guard lock(s.idle_mu);
  if (auto it = s.idle.find(path); it != s.idle.end()) {
    closing = std::move(it->second);
    s.idle.erase(it);
  }
}

void forget_database_caches(const std::string& path) {
  if (!is_poolable_path(path)) return;
  auto& s = state();
  {
    std::lock_guard lock(s.migrated_mu);
    s.migrated.erase(path);
  }
  forget_pool_path(path);
  {
    std::lock_guard lock(s.sweep_mu);
    s.last_sweep.erase(path);
  }
  forget_audit_prune(path);
  std::lock_guard lock(s.generation_mu);
  // Connections out on loan still carry the old number, so they are refused even after the path is
  // marked migrated again; worker slots see the difference and reopen.
  ++s.generation[path];
}

}  // namespace veko::db
