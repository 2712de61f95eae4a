// Small rules the day roster, the month matrix and the day evaluation share:
// where a punch lies on the day's time axis, which punches fall in a shift's
// windows, the plan assignment in force on a date, and one person's row of the
// month matrix with its totals. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attendance_workbench/documents.h"
#include "attendance_workbench/eval_context.h"

namespace veko::attendance_roster {

struct DayPunch {
  std::string date, time;  // "YYYY-MM-DD", "HH:MM"
};

// The punch's minute from midnight of the evaluated day (the next day adds 1440).
std::optional<std::int64_t> punch_axis_minute(const DayPunch& p, const std::string& next_date);
std::optional<std::int64_t> first_punch_on_axis(const std::vector<DayPunch>& punches, const std::string& date,
                                                const std::string& next_date);
// Last minus first of the sorted minutes; 0 with fewer than two.
std::int64_t worked_span(std::vector<std::int64_t> minutes);

// Minutes (sorted) inside the flexible window of the shift's first segment; none without flex.
std::vector<std::int64_t> flexible_window_punches(const std::vector<std::int64_t>& minutes,
                                                  const attendance_workbench::Shift& shift);
// At least the lower bound and below the upper (inclusive for the last segment).
std::vector<std::int64_t> segment_window_punches(const std::vector<std::int64_t>& minutes, std::int64_t lower,
                                                 std::int64_t upper, bool last_segment);

const attendance_workbench::PlanAssignmentRow* plan_assignment_in_force(
    const std::vector<attendance_workbench::PlanAssignmentRow>& rows, const std::string& date);

struct MonthRecord {
  std::string name;
  std::vector<std::optional<nlohmann::json>> cells;  // one per day of the month
  std::int64_t ok_days = 0, late_minutes = 0, early_minutes = 0, absent_days = 0, ot_minutes = 0, pending_count = 0;
  double leave_units = 0;
};

// One row per user number that has a record, in the given order.
std::vector<nlohmann::json> month_matrix_totals(const std::vector<std::int64_t>& user_nos,
                                                const std::map<std::int64_t, MonthRecord>& records,
                                                const std::string& first_day, int days_in_month);

}  // namespace veko::attendance_roster
