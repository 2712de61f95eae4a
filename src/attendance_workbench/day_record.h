// Pieces of the workbench day record ("engine" "workbench_v1") that do not
// depend on how the day was evaluated: the day kind, the status rule over the
// segment pairs' statuses, the review marks of the flags, and the minute texts.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/datetime.h"

namespace veko::attendance_workbench {

inline constexpr std::string_view kDayRecordEngine = "workbench_v1";

// Off-day types keep their own text; a working day is "holiday" or "workday" by
// the calendar override of the date, else by the national holiday list.
std::string day_kind(std::string_view day_type, const std::optional<std::string>& calendar_kind,
                     bool national_holiday);

struct DayStatusInputs {
  std::string day_type;
  std::vector<std::string> pair_statuses;  // of every pair of every evaluated shift
  bool shift_evaluated = false;
  std::int64_t expected_minutes = 0;
  bool full_day_leave = false;
  bool approved_leave = false;  // any approved leave slot on the day
  std::vector<std::string> flags;
  std::string leave_label;
};
std::string day_status(const DayStatusInputs& in);

// Some flag mentions a missing punch.
bool segment_review(const std::vector<std::string>& flags);
// Some flag is more than an unfilled after-hours quota.
bool needs_review(const std::vector<std::string>& flags);

// "HH:MM" of a minute of the day's scale, taken modulo 1440.
std::string minute_text(std::int64_t minute);
// The calendar date of a minute of the day's scale.
std::optional<NaiveDate> minute_date(NaiveDate day, std::int64_t minute);

}  // namespace veko::attendance_workbench
