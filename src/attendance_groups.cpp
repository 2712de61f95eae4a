/*
 * A bootstrap_attendance_groups that leaves the connection untouched and returns success.
 */
#include "attendance_groups.h"

namespace veko {

Result<void> bootstrap_attendance_groups(db::Connection&) {
  return {};
}

}  // namespace veko
