// Confirmed shifts of auto days (attendance_wb_confirmations, append only): a
// confirmation settles the day while the day's arrangement keeps the source
// revision it was made for; the newest row of a person, date and revision wins.
// Thread-safety: the caller's connection or context, one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "attendance_workbench/eval_context.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_workbench {

// The confirmed shift index of the day at that source revision, or none.
Result<std::optional<std::int64_t>> confirmed_shift_index(EvalContext& ctx, std::int64_t person_id,
                                                          std::string_view date, std::int64_t source_revision);
Result<std::optional<std::int64_t>> confirmed_shift_index(db::Connection& conn, std::int64_t person_id,
                                                          std::string_view date, std::int64_t source_revision);

// 3 to 300 characters: at least 3 after trimming, at most 300 as sent.
std::optional<std::string> check_confirmation_reason(std::string_view reason);

// The refusal text of a closed month for a date, or none (the route passes its
// closed-month check).
using MonthOpenCheck = std::function<std::optional<std::string>(std::string_view date)>;

struct ConfirmRequest {
  std::int64_t person_id = 0;
  std::string date;
  std::int64_t index = 0;  // negative when the client sent none or nonsense
  std::int64_t source_revision = 0;
  std::string reason;
};

// Requires: an open immediate transaction; the reason, the date, the date's
// month and the person already checked. Checks the arrangement, its revision,
// the candidate and the next date's month for a shift past midnight, then
// inserts the confirmation and bumps the workbench revision.
Result<nlohmann::json> confirm_auto_shift(db::Connection& conn, std::int64_t actor, const ConfirmRequest& request,
                                          const MonthOpenCheck& month_open);

}  // namespace veko::attendance_workbench
