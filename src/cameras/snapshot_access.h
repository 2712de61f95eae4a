// Who may see an event photo, and the photo with its download name.
// Functions on the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::cameras {

// The account of `user_no` owns the card event or opened the door itself.
Result<bool> can_view_snapshot(db::Connection& conn, std::string_view origin, std::int64_t event_id,
                               std::int64_t user_no);

struct SnapshotFile {
  std::string bytes, file_name;
};
// Failures are messages; one containing "沒有權限" means forbidden.
Result<SnapshotFile> download_event_snapshot(db::Connection& conn, std::string_view database_path,
                                             std::int64_t snapshot_id, bool restricted, std::int64_t user_no);

std::string snapshot_download_name(std::string_view captured_at, std::string_view camera_name,
                                   std::int64_t snapshot_id);

}  // namespace veko::cameras
