// The event-collection hold that a 701 import leaves behind: whether it is the
// hold in force, and its release once the operator confirmed that 701Savelo has
// stopped. A hold left by a full restore is released elsewhere.
// Thread-safety: works on the caller's connection; `collection_held` is atomic.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

Result<bool> legacy_collection_hold_status(db::Connection& conn);

// The confirmation text, or the refusal; the settings and the audit row change in
// one transaction.
Result<std::string> resume_legacy_collection_hold(db::Connection& conn, std::int64_t actor);

}  // namespace veko
