// The one-time move of a database used before attendance groups existed into
// groups: each person keeps their current plan and their treatment under the
// old global reminder scope. Marked done by attendance_groups_migrated_v1.
// Thread-safety: the caller's connection (autocommit; it runs its own transaction).
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_groups {

Result<void> migrate_attendance_groups_v1(db::Connection& conn);

}  // namespace veko::attendance_groups
