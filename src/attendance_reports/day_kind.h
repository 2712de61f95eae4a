// The kind of day an evaluated day row stands for, as overtime is paid and
// reported by it. Pure; thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace veko::attendance_reports {

// "weekday", "rest", "regular_off" or "holiday"; a row without a usable key is a weekday.
std::string day_kind_label(const nlohmann::json& row);

}  // namespace veko::attendance_reports
