// Attendance groups: the rules under which people's punches are evaluated.
// Thread-safety: works on the caller's connection.
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

// Creates the default attendance group and seeds the holidays when missing, once
// the first administrator exists. Until the attendance engine lands this does
// nothing, so a new installation starts without groups.
Result<void> bootstrap_attendance_groups(db::Connection& conn);

}  // namespace veko
