// Opening the one database: connection settings, version check, schema and
// migrations. open_database() is the only way a caller gets a connection to the
// main database outside the pool (src/db/pool.h), and it guarantees that the
// schema is current for this build.
// Thread-safe: any thread may open; SQLite serialises concurrent migrations, and
// the process-wide set of migrated paths sits under its own lock (pool.cpp).
#pragma once

#include <map>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

inline constexpr int SCHEMA_VERSION = 7;

// The 16 hex digits naming this build's migration set.
std::string_view schema_fingerprint();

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

// The (type, name) of every trigger and view of a fresh schema; empty when the
// in-memory schema cannot be built. Computed once per process.
const std::set<std::pair<std::string, std::string>>& expected_schema_objects();

// The same objects with their SQL as normalise_schema_sql gives it, so a file can
// be told apart when it keeps a known name around other code.
const std::map<std::pair<std::string, std::string>, std::string>& expected_schema_sql();

// White space runs folded to one blank, none at the ends.
std::string normalise_schema_sql(std::string_view sql);

// "{table}:{rowid}" for each row of PRAGMA foreign_key_check.
std::vector<std::string> collect_foreign_key_problems(Statement& foreign_key_check_rows);

}  // namespace veko::db
