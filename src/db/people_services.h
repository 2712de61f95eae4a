// The people-and-members services that the people-table helpers need. The write
// state of persons needs the controller records, which the store layer cannot
// build: the layer that can installs the source at start-up; until then no
// person has a pending state.
// Thread-safety: the source is set once at start-up (later sets replace it under
// a lock); each call uses only the connection it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct ControllerSyncState {
  std::string device_key;
  int state = 0;  // 0 in sync, 1 needs writing, 2 the latest attempt ended unverified
  bool needs_write = false;
  bool allowed = false;
  bool unverified = false;
};

struct PersonSyncState {
  std::vector<ControllerSyncState> controllers;  // in the order of the active controllers
  std::optional<std::string> reason;             // the records cannot be built
};

using SyncStates = std::map<std::int64_t, PersonSyncState>;
using UploadAttemptsSource =
    std::function<Result<SyncStates>(Connection&, const std::optional<std::vector<std::int64_t>>&)>;

void set_upload_attempts_source(UploadAttemptsSource source);

// Per user number, the sync state of each active controller; all persons when
// `user_nos` is none.
Result<SyncStates> latest_upload_attempts(Connection& conn,
                                          const std::optional<std::vector<std::int64_t>>& user_nos);

}  // namespace veko::db
