#include "attendance_month_close.h"

namespace veko {

Result<void> note_late_punch_for_closed_month(db::Connection&, std::int64_t, std::string_view, std::string_view,
                                              std::string_view) {
  return {};
}

}  // namespace veko
