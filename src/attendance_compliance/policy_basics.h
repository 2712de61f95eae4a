// The four basic attendance settings saved together: the day cutoff, the length
// of a leave day and the two scheduling warning thresholds.
// Thread-safety: writes on the caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_compliance {

// Checks every value before writing any; the cutoff is stored as "HH:MM".
Result<void> save_policy_basics(db::Connection& conn, std::string_view cutoff, std::int64_t leave_day_minutes,
                                std::int64_t warning_min_rest_minutes, std::int64_t warning_max_consecutive_days);

}  // namespace veko::attendance_compliance
