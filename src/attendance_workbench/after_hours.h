// The fixed after-hours quota of an attendance group on an evaluated day: the
// minutes credited after the shift's effective end, the shortfall and its flag,
// and the punch window the quota adds. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "attendance_workbench/documents.h"

namespace veko::attendance_workbench {

struct AfterHoursInputs {
  std::int64_t quota = 0;  // the group's minutes; below 1 the quota does not apply
  bool required = false, full_only = false;
  const Shift* last_shift = nullptr;  // the day's last evaluated shift
  std::int64_t end_shift = 0;         // how far the segment evaluation moved it for a late arrival
  std::vector<Span> leave;            // the day's leave intervals
  bool exempt_tag = false;            // a day tag of an exempt kind
  bool exemption = false;             // an approved after-hours exemption
  std::optional<std::int64_t> last_out;  // out punch of the last segment pair
  std::string last_status;               // status of that pair
  std::vector<Span> approved_overtime;   // merged
  std::int64_t now = 0;
};

struct AfterHoursResult {
  bool applies = false;  // the quota was evaluated
  std::int64_t credited = 0;
  std::optional<std::int64_t> shortfall;  // reported shortfall
  std::optional<std::string> flag;
  bool exempt_by_request = false;
};

AfterHoursResult after_hours_quota(const AfterHoursInputs& in);

// The last shift's end plus flex plus the quota, when the quota is wider than its window.
std::optional<std::int64_t> after_hours_window_end(std::int64_t quota, const Shift& last_shift);

}  // namespace veko::attendance_workbench
