#include "db/migrations_attendance.h"

namespace veko::db {

Result<void> apply_attendance_payroll_steps(Connection&) {
  return {};
}

}  // namespace veko::db
