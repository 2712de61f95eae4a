// The attendance migrations and switches that opening the database runs.
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// One-time move of the former shifts, rosters and calendars into the workbench.
Result<void> migrate_legacy_schedules(Connection& conn);

// One-time migration into attendance groups; keeps its own marker. It runs the
// installed migration of the attendance groups, and nothing before one is installed.
Result<void> migrate_attendance_groups_v1(Connection& conn);
using GroupMigration = Result<void> (*)(Connection&);
// Requires: called before any database is opened.
void install_group_migration(GroupMigration migration);

// Sets attendance_mobile_punch_enabled from the active attendance groups.
Result<void> sync_mobile_punch_enabled(Connection& conn);

}  // namespace veko::db
