// The sealed day records of closed months: a day of a closed month is shown as
// the month close stored it, after the snapshot's digest is checked, marked
// "frozen" with its "close_version". Parsed once per context, or once per thread
// and evaluation scope.
// Thread-safety: the caller's context, one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "attendance_workbench/eval_context.h"
#include "core/error.h"

namespace veko::attendance_workbench {

inline constexpr std::string_view kSealedDigestMismatch = "已結算考勤快照完整性核對失敗，停止顯示計算結果";

// The sealed record of the person-day, or nothing when the month is not closed
// or the snapshot holds no workbench record for it.
Result<std::optional<nlohmann::json>> sealed_day_record(EvalContext& ctx, std::int64_t person_id,
                                                        std::string_view date);

}  // namespace veko::attendance_workbench
