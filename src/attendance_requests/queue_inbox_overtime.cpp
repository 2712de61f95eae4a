#include "attendance_requests/queue_inbox_overtime.h"

#include <cmath>

namespace veko::requests {

Result<OvertimeFigures> overtime_row_figures(db::Connection&, std::int64_t, std::string_view) {
  return OvertimeFigures{};
}

double round_hours_2dp(double hours) { return std::round(hours * 100.0) / 100.0; }

}  // namespace veko::requests
