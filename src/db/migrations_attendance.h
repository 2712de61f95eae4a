// The schema steps of attendance, payroll and requests. They run inside the one
// immediate transaction of the full migration, right after the account, device and
// approval steps, and before its commit. The attendance and payroll schema work
// fills this in.
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

Result<void> apply_attendance_payroll_steps(Connection& conn);

}  // namespace veko::db
