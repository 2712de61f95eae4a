// Opening the one database: connection settings, version check, schema and
// migrations. open_database() is the only way a caller gets a connection to the
// main database outside the pool (src/db/pool.h), and it guarantees that the
// schema is current for this build.
// Thread-safe: any thread may open; SQLite serialises concurrent migrations.
#pragma once

#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

inline constexpr int SCHEMA_VERSION = 7;

// Opens `path` (created when missing), applies the connection settings, refuses a
// newer database and brings the schema up to date unless already done.
Result<Connection> open_database(const std::string& path);

// Opens read-write (creating the file), URI names allowed, no per-connection mutex.
Result<Connection> open_connection(const std::string& path);

// The settings of every new connection, in their fixed order.
Result<void> prepare_connection(Connection& conn);
Result<void> harden_connection(Connection& conn);

// Reads user_version; refuses a database written by a newer build.
Result<int> check_schema_version(Connection& conn);

}  // namespace veko::db
