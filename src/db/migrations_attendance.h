// The schema steps of attendance, payroll, requests and approvals, in their fixed
// order. They run inside the one immediate transaction of the full migration,
// right after the account, device and approval steps and before its commit, so a
// failure anywhere leaves none of them behind. Each step changes nothing on a
// database that already has its change; table rebuilds keep every row, id and
// AUTOINCREMENT high-water mark.
// Thread-safety: uses only the connection it is given.
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

Result<void> apply_attendance_payroll_steps(Connection& conn);

}  // namespace veko::db
