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

// The one place the lists take these figures from: the legal limits (zero
// and no warning when they cannot be read) and the monthly cap without extra
// minutes, in a fresh context.
Result<OvertimeFigures> overtime_row_figures(db::Connection& conn, std::int64_t user_no, std::string_view work_date);

}  // namespace veko::requests
