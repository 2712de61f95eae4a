#include "attendance_groups/bootstrap.h"

namespace veko {

Result<void> bootstrap_attendance_groups(db::Connection&) {
  return {};
}

}  // namespace veko
