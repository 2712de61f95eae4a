// Process-wide pool of migrated connections per database path (request threads)
// and the kept connection of each background worker.
// Thread-safe: every process-wide map has its own lock, never held across SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

bool is_poolable_path(std::string_view path);

// A borrowed connection; goes back to the pool when dropped (if still reusable).
class PooledConnection {
 public:
  // `generation` is the path's generation before `conn` was opened: a connection from
  // before a forget never goes back.
  PooledConnection(std::string path, Connection conn, bool return_to_pool, unsigned generation);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& get();
  Connection* operator->() { return &get(); }
  // Moves the connection out; the handle then returns nothing to the pool.
  Connection take();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<Connection> conn_;
  bool return_to_pool_;
  unsigned generation_;
};

// The handle's connection; stops the program when it was taken out.
inline const Connection& pooled_connection(PooledConnection& handle) { return handle.get(); }
inline Connection& pooled_connection_mut(PooledConnection& handle) { return handle.get(); }
// Moves the connection out for good; a second take stops the program.
inline Connection take_pooled_connection(PooledConnection& handle) { return handle.take(); }

Result<PooledConnection> checkout_connection(const std::string& path);

// The connection slot a background worker keeps for its whole life.
struct WorkerConnection {
  explicit WorkerConnection(std::string p) : path(std::move(p)) {}
  std::string path;
  std::optional<Connection> connection;
  unsigned generation = 0;
};

// Returns the slot's connection, reopening it when the path was forgotten, a
// transaction was left open, or the throttled sweep failed.
Result<Connection*> worker_connection(WorkerConnection& slot);

Result<void> throttled_offboarding_sweep(Connection& conn, const std::string& path);
void forget_pool_path(const std::string& path);
void forget_database_caches(const std::string& path);

// Raised by every forget_pool_path: a connection checked out before the last
// raise must not be kept for further requests.
std::uint64_t pool_forget_epoch();

}  // namespace veko::db
