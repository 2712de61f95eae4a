// The overtime figures shown beside a pending overtime request in the inbox
// and an approver's queue: the statutory hours of the month and of the worst
// three-month window, their warning, and the monthly cap of the person's
// attendance group.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct OvertimeFigures {
  double month_hours = 0;
  double three_month_hours = 0;
  std::string cap_warning;
  std::optional<nlohmann::json> ot_cap;  // the quota summary when a monthly cap applies
};

// The one place the lists take these figures from; the overtime caps module
// (overtime_legal_limits, overtime_monthly_cap, overtime_quota_summary) fills
// it. Until that module is linked in, the figures are zero with no warning.
Result<OvertimeFigures> overtime_row_figures(db::Connection& conn, std::int64_t user_no, std::string_view work_date);

// Hours rounded to two decimals.
double round_hours_2dp(double hours);

}  // namespace veko::requests
