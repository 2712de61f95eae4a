// The approval history of requests: one row per decision, after which the
// steps of a request that is no longer pending are closed.
// Thread-safety: runs inside the caller's transaction on its connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

Result<void> record_request_approval(Connection& conn, std::string_view kind, std::int64_t request_id,
                                     std::int64_t stage, std::string_view decision, std::int64_t actor_id,
                                     bool by_staff, std::string_view note);

}  // namespace veko::db
