// Stored snapshots: JPEG files under "snapshots/YYYY-MM-DD/" beside the
// database, one event_snapshots row each; the hourly retention by age and
// total size; storage figures and an event's snapshot list for the pages.
// Functions take the caller's connection; the pruner opens its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cameras/event_snapshots.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::cameras {

std::string snapshots_dir(std::string_view database_path);
// Not empty, no leading "/" or "\", no ".." and no ":".
bool is_safe_snapshot_path(std::string_view rel_path);

// True when a row now describes the picture. A second job for the same event
// and camera replaces the file and keeps the one row.
bool store_snapshot(db::Connection& conn, std::string_view database_path, const SnapshotJob& job,
                    std::string_view jpeg);

// Rows first, then files, in transactions of at most 500 rows.
Result<std::size_t> delete_snapshot_rows(db::Connection& conn, std::string_view database_path,
                                         const std::vector<std::pair<std::int64_t, std::string>>& rows);
// By camera_retention_days, then camera_max_mb; gives the number of rows deleted.
Result<std::size_t> prune_snapshots(db::Connection& conn, std::string_view database_path);
// The "cam-pruner" thread: after 30 s, then hourly, on the process clock.
void snapshot_pruner_loop(std::string database_path);

Result<nlohmann::ordered_json> camera_storage_stats(db::Connection& conn);
// One row of (id, camera_id, camera_name_snapshot, size_bytes, captured_at).
nlohmann::ordered_json event_snapshots_json(const db::Statement& row);

}  // namespace veko::cameras
