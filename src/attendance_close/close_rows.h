// The day rows of a closed month as the snapshot keeps them: leave units turned
// into minutes, scheduled and worked minutes, the leave of the day by payroll
// category, lateness and absence made non-negative, and the acknowledged
// exception kinds of the person-day.
// Thread-safety: pure, apart from the person lookups on the caller's connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_close {

// (user_no, date) -> leave code -> approved minutes, from the month leave summary.
using LeaveMap = std::map<std::pair<std::int64_t, std::string>, std::map<std::string, std::int64_t>>;
LeaveMap leave_map_of(const nlohmann::json& summary);

// Scheduled minutes of a row that is not from the workbench, from its shift.
std::int64_t legacy_scheduled_minutes(const nlohmann::json& shift);

struct RowContext {
  std::int64_t day_minutes = 480;
  const LeaveMap* leave = nullptr;
  std::map<std::int64_t, std::optional<std::int64_t>>* person_cache = nullptr;
};

// Adjusts one row in place; `acked` are the acknowledged kinds of its person-day.
Result<void> adjust_close_row(db::Connection& conn, nlohmann::json& row, const std::vector<std::string>& acked,
                              const RowContext& ctx);

// The path of the first number held as a fraction (".daily_rows[12].x"), or none.
std::optional<std::string> json_path_label(const nlohmann::json& value, const std::string& path = "");

}  // namespace veko::attendance_close
