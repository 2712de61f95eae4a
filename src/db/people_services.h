// The people-and-members services that the people-table helpers need. The people
// work fills in latest_upload_attempts; until then no person has a pending state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// 0 in sync, 1 needs writing, 2 the latest attempt is not verified.
struct ControllerSyncState {
  std::string device_key;
  int state = 0;
};

// Per user number, the sync state of each active controller; all persons (in
// user-number order) when `user_nos` is empty.
Result<std::map<std::int64_t, std::vector<ControllerSyncState>>> latest_upload_attempts(
    Connection& conn, const std::optional<std::vector<std::int64_t>>& user_nos);

}  // namespace veko::db
