// Pairing of the punches of a day without work shifts (rest days, holidays,
// unassigned days): future punches and repeated card reads are left out of a
// cleaned copy, which is paired by direction, or by position when no punch
// carries one. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "attendance_engine.h"

namespace veko::attendance_workbench {

struct RestDayPair {
  attendance::EvalPunch start, end;
};

struct RestDayPairing {
  std::vector<RestDayPair> pairs;
  std::vector<std::string> used_keys;
  std::int64_t observed_minutes = 0;
  std::int64_t approved_overlap_minutes = 0;  // of the pairs with the approved overtime
  std::optional<std::int64_t> first, last;    // minutes
};

// `listed` is the day's punch list in delivery order; `approved` the merged
// approved overtime intervals.
RestDayPairing pair_rest_day_punches(const std::vector<attendance::EvalPunch>& listed, std::int64_t now,
                                     const std::vector<Span>& approved);

}  // namespace veko::attendance_workbench
