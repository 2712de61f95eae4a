// Requests inside an evaluated day: overtime requests placed on the day's minute
// scale and merged, the overtime window end, and the intervals that approved
// leave cuts out of a shift. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attendance_workbench/documents.h"
#include "core/error.h"

namespace veko::attendance_workbench {

struct OvertimeRequestRow {
  std::string status;  // "pending" or "approved"
  std::string start_time, end_time;
};

// The smallest first-segment start and the largest last-segment end plus flex.
struct ShiftSpan {
  std::int64_t earliest = 0, latest = 0;
};
std::optional<ShiftSpan> shift_span(const std::vector<Shift>& shifts);

struct PlacedOvertime {
  std::vector<Span> intervals;  // one per request, in row order
  std::vector<Span> approved;   // merged approved intervals, by start
  int pending = 0, approved_count = 0;
};

// Requests past midnight end on the next day; beside a shift that runs past
// midnight a request is moved a day on when that brings it nearer the shift.
// "加班開始時間格式無效" / "加班結束時間格式無效" for unreadable times.
Result<PlacedOvertime> place_overtime(const std::vector<OvertimeRequestRow>& rows, std::optional<ShiftSpan> span);

// Punches up to this minute still belong to the day; none without shifts or requests.
std::optional<std::int64_t> overtime_window_end(std::optional<ShiftSpan> span, const PlacedOvertime& placed,
                                                std::string_view day_cutoff);

std::int64_t merged_minutes(const std::vector<Span>& merged);

struct LeaveSlot {
  std::int64_t start = 0, end = 0;
  std::string duration_kind;  // "full_day", "half_day" or hours
  std::string part;           // "pm" for the afternoon half
  bool official_trip = false;
};

// "公出" when every slot is an official trip, else "請假".
std::string leave_label(const std::vector<LeaveSlot>& slots);

// The minutes a slot covers of the given shifts (one shift, or the day's shifts together).
std::vector<Span> leave_intervals(const LeaveSlot& slot, const std::vector<Shift>& shifts);

}  // namespace veko::attendance_workbench
