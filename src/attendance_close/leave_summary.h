// The approved leave of one month: the minutes each request uses inside the
// month and on which days, and the minutes each person used earlier in the
// same year by payroll category. The month close seals it in its snapshot;
// reports and payroll compute it on demand.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_close {

// The payroll_as of the stored type; a built-in code itself, else "other".
Result<std::string> payroll_category_of(db::Connection& conn, std::string_view code);

// A JSON object whose keys the writer emits in ascending order.
Result<nlohmann::json> close_leave_summary(db::Connection& conn, std::string_view month, std::int64_t day_minutes);

// "H:M" with signed decimal halves, no range check; none without ":".
std::optional<std::int64_t> parse_clock_minutes(std::string_view text);

// Halves away from zero.
std::int64_t round_minutes(double v);

}  // namespace veko::attendance_close
