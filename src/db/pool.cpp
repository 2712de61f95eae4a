#include "db/pool.h"

#include <cstdlib>
#include <cstdio>

#include "db/open.h"

namespace veko::db {

bool is_poolable_path(std::string_view path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file::memory:");
}

PooledConnection::PooledConnection(std::string path, Connection conn, bool return_to_pool)
    : path_(std::move(path)), conn_(std::move(conn)), return_to_pool_(return_to_pool) {}

PooledConnection::~PooledConnection() = default;

Connection& PooledConnection::get() {
  if (!conn_) {
    std::fputs("pooled connection already taken\n", stderr);
    std::abort();
  }
  return *conn_;
}

Connection PooledConnection::take() {
  Connection c = std::move(get());
  conn_.reset();
  return c;
}

Result<PooledConnection> checkout_connection(const std::string& path) {
  VEKO_TRY_ASSIGN(Connection conn, open_database(path));
  return PooledConnection(path, std::move(conn), false);
}

Result<Connection*> worker_connection(WorkerConnection& slot) {
  if (!slot.connection || !slot.connection->is_autocommit()) {
    slot.connection.reset();
    VEKO_TRY_ASSIGN(Connection conn, open_database(slot.path));
    slot.connection = std::move(conn);
  }
  return &*slot.connection;
}

Result<void> throttled_offboarding_sweep(Connection&, const std::string&) { return {}; }
void forget_pool_path(const std::string&) {}
void forget_database_caches(const std::string&) {}

}  // namespace veko::db
