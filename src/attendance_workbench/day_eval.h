// One person's day evaluated into the workbench day record ("engine"
// "workbench_v1"): the arrangement in force, the admitted punches, neighbour
// days, auto-shift choice, requests of the day, the segment evaluation of each
// shift and the day status; a day of a closed month is the sealed record.
// Everything comes from the context's caches except the single-row fallbacks.
// Thread-safety: the caller's context, one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "attendance_workbench/eval_context.h"
#include "core/error.h"

namespace veko::attendance_workbench {

// Nothing when the user number has no active identity or no arrangement is
// found on the day or next to it.
Result<std::optional<nlohmann::json>> evaluate_person_day(EvalContext& ctx, std::uint32_t user_no,
                                                          std::string_view date);

}  // namespace veko::attendance_workbench
