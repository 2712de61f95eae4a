// Which punches a shift of the day may take: punches nearer to a shift of the
// neighbouring day are set aside, and the shift of an auto day is chosen from
// the candidates' results. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attendance_engine.h"

namespace veko::attendance_workbench {

// Smallest distance from the minute to a boundary of the shifts (every segment
// start and end, the last end extended by flex), the shifts moved by offset days.
std::optional<std::int64_t> shift_distance(const std::vector<Shift>& shifts, std::int64_t minute, int offset_days);

// Keys of the card punches that belong to the day before or after: inside a
// neighbour shift's window and nearer to it (a tie goes to the day before).
// Neighbours that are not working days pass no shifts.
std::set<std::string> neighbour_set_aside(const std::vector<attendance::EvalPunch>& punches,
                                          const std::vector<Shift>& today, const std::vector<Shift>& before,
                                          const std::vector<Shift>& after);

struct AutoChoice {
  std::vector<int> started;   // first pair has an in punch
  std::vector<int> complete;  // two or more pairs, each with both punches
  std::optional<int> chosen;
};
// A valid confirmation decides; else one started candidate; else one complete one.
AutoChoice choose_auto_shift(const std::vector<attendance::SegmentEvaluation>& candidates,
                             std::optional<std::int64_t> confirmed_index);

}  // namespace veko::attendance_workbench
