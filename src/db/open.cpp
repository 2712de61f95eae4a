#include "db/open.h"

#include <fmt/format.h>

namespace veko::db {

Result<Connection> open_connection(const std::string& path) {
  return Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Result<void> harden_connection(Connection& conn) {
  int unused = 0;
  if (sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, &unused) != SQLITE_OK ||
      sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &unused) != SQLITE_OK) {
    return fail(sqlite3_errmsg(conn.raw()), std::string(kSqlite));
  }
  return {};
}

Result<void> prepare_connection(Connection& conn) {
  VEKO_TRY(harden_connection(conn));
  if (int rc = sqlite3_busy_timeout(conn.raw(), 10000); rc != SQLITE_OK)
    return std::unexpected(sqlite_error(conn.raw(), rc));
  conn.set_statement_cache_capacity(Connection::kDefaultStatementCache);
  VEKO_TRY(conn.exec_script("PRAGMA synchronous=FULL"));
  VEKO_TRY(conn.exec_script("PRAGMA temp_store=MEMORY"));
  VEKO_TRY(conn.exec_script("PRAGMA cache_size=-4000"));
  return {};
}

Result<int> check_schema_version(Connection& conn) {
  VEKO_TRY_ASSIGN(auto v, conn.query_value<std::int64_t>("PRAGMA user_version"));
  if (v > SCHEMA_VERSION)
    return fail(fmt::format("資料庫版本 {} 高於程式支援版本 {}", v, SCHEMA_VERSION));
  return static_cast<int>(v);
}

Result<Connection> open_database(const std::string& path) {
  VEKO_TRY_ASSIGN(Connection conn, open_connection(path));
  VEKO_TRY(prepare_connection(conn));
  VEKO_TRY(check_schema_version(conn));
  return conn;
}

}  // namespace veko::db
