#include "db/attendance_services.h"

namespace veko::db {

Result<void> migrate_legacy_schedules(Connection&) {
  return {};
}
Result<void> migrate_attendance_groups_v1(Connection&) {
  return {};
}
Result<void> sync_mobile_punch_enabled(Connection&) {
  return {};
}

}  // namespace veko::db
