// The checks of a leave before anything is stored: validate_leave_request turns
// the input into a plan of one day per calendar date (units charged and the
// minute slot taken) with its totals; compute_leave_days decides whether that
// plan may be filed (closed months, the monthly menstrual limit, balances and
// overlaps with other leave). Both only read.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attendance_workbench/documents.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct LeaveInput {
  std::int64_t user_no = 0;
  std::string start_date, end_date, leave_type, duration_kind, part, start_time, end_time;
};

struct LeaveDayPlan {
  std::string work_date;
  double units = 0;
  std::int32_t slot_start = 0, slot_end = 1440;
  bool operator==(const LeaveDayPlan&) const = default;
};

struct LeavePreview {
  std::vector<LeaveDayPlan> days;
  std::string start_time, end_time;  // hours only, "HH:MM"
  std::int64_t day_minutes = 480;
  double total_units = 0;
  std::int64_t total_minutes = 0;
  std::size_t work_days = 0, skipped_holidays = 0, calendar_days = 0;
  std::int64_t break_deducted_minutes = 0;
};

using Span = attendance_workbench::Span;
// One list of working intervals per shift of the day.
using WorkWindows = std::vector<std::vector<Span>>;

// None without an arrangement; no lists on a day that is not a work day.
Result<std::optional<WorkWindows>> leave_work_windows(db::Connection& conn, std::int64_t user_no,
                                                      std::string_view date);
// The most minutes of [start, end) inside any one shift's intervals.
std::int64_t max_shift_overlap(const std::optional<WorkWindows>& windows, std::int64_t start, std::int64_t end);
// 1.0 on a work day or without an arrangement, else 0.0.
Result<double> leave_day_weight(db::Connection& conn, std::int64_t user_no, std::string_view date);

Result<LeavePreview> validate_leave_request(db::Connection& conn, const LeaveInput& input);
Result<void> compute_leave_days(db::Connection& conn, std::int64_t user_no, std::string_view leave_type,
                                std::string_view duration_kind, const LeavePreview& preview);

}  // namespace veko::requests
