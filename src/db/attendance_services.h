// The attendance migrations and switches that opening the database runs. The
// attendance engine and the attendance web API work fill them in; until then they
// succeed without doing anything.
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// One-time move of the former shifts, rosters and calendars into the workbench.
Result<void> migrate_legacy_schedules(Connection& conn);

// One-time migration into attendance groups; keeps its own marker.
Result<void> migrate_attendance_groups_v1(Connection& conn);

// Sets attendance_mobile_punch_enabled from the active attendance groups.
Result<void> sync_mobile_punch_enabled(Connection& conn);

}  // namespace veko::db
