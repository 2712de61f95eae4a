// The evaluation loaders: each reads one table (or the context's date range)
// into its cell of the EvalContext on first use and answers every later call
// from memory; the punch loader alone also answers a date or person outside the
// context by a direct query that caches nothing. A failed load stores nothing,
// so the next call queries again.
// Thread-safety: a context belongs to one thread; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "attendance_engine.h"
#include "attendance_workbench/eval_context.h"
#include "core/error.h"

namespace veko::attendance {

using attendance_workbench::CalendarEntry;
using attendance_workbench::EmploymentWindow;
using attendance_workbench::EvalContext;
using attendance_workbench::PlanAssignmentRow;

Result<const std::unordered_map<std::uint32_t, EmploymentWindow>*> load_employment_windows(EvalContext& ctx);
Result<void> load_calendar(EvalContext& ctx);
Result<std::optional<CalendarEntry>> calendar_entry_on(EvalContext& ctx, std::string_view date);
Result<std::optional<std::string>> holiday_entry_on(EvalContext& ctx, std::string_view date);

// The punches of D-1 to D+2 and the approved corrections of work date D, with
// minutes on D's scale; rows with an unreadable date or time are dropped.
Result<std::vector<EvalPunch>> load_punches_for_evaluation(EvalContext& ctx, std::uint32_t user_no,
                                                           std::string_view date);

// The person's assignments covering the date, by start, open end first, then id.
Result<std::vector<PlanAssignmentRow>> load_plan_assignments(EvalContext& ctx, std::int64_t person_id,
                                                             std::string_view date);

}  // namespace veko::attendance
