// Restore points: a verified snapshot of the main database in the backups folder
// (beside the database, "backups/migration"), recorded in migration_backups with
// the file's digest, so a later restore can re-check it.
// Thread-safe: each call uses its own files; the row goes through the caller's
// connection, outside any transaction of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::backup {

// The folder of restore points for the connection's database (not created here).
Result<std::string> backups_folder(db::Connection& conn);

// One migration_backups row.
struct RestorePoint {
  std::int64_t id = 0;
  std::string label{}, kind{}, path{}, sha256{};
  std::int64_t size_bytes = 0;
  std::string created_at{};
};

// Leftovers of an interrupted copy (".plain-", ".verify-", ".restore-", ".import-"
// regular files) older than a day.
Result<void> remove_stale_backup_temps(const std::string& folder);

Result<void> insert_restore_point(db::Connection& conn, const RestorePoint& point);
// Inserts each point, with its created_at, unless a row has its path.
Result<void> record_restore_point(db::Connection& conn, const std::vector<RestorePoint>& points);
// Oldest first.
Result<std::vector<RestorePoint>> list_restore_points(db::Connection& conn);
// The newest 80, newest first.
Result<std::vector<RestorePoint>> recent_restore_points(db::Connection& conn);

// The id of the new migration_backups row. The file is 0600, stands alone (no
// -wal), passed an integrity check and is never written over.
// Requires: `conn` is not inside a transaction.
Result<std::int64_t> create_restore_point(db::Connection& conn, std::string_view label,
                                          std::string_view kind);

}  // namespace veko::backup
