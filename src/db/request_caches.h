// The process-wide caches of request lists keyed by database path (the approver
// inbox, the applicant's recent updates and whatever later request modules add).
// Each cache registers one dropper at start-up; invalidate_db_caches asks every
// registered dropper to forget the path after a change to requests, approvals or
// attendance days, so the next reader recomputes.
// Thread-safety: the registry has its own lock; each dropper takes its cache's
// own lock only while it removes the one entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace veko::db {

using CacheDropper = std::function<void(const std::string& database_path)>;

// Adds a dropper for the life of the process.
void register_request_cache(CacheDropper dropper);

// Drops the entries of `database_path` from every registered cache; an empty
// path, ":memory:" and "file::memory:..." name no shared database and are ignored.
void invalidate_db_caches(std::string_view database_path);

// The file name of the connection's main database ("" for a memory database).
std::string connection_path(Connection& conn);

}  // namespace veko::db
