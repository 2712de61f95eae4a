// The arrangement in force for one person and date: the newest published day,
// else the person's assigned plan or the attendance group's plan, adjusted by the
// company calendar or a national holiday under the plan's holiday policy. The
// connection form queries per call; the context form answers from the context's
// caches and remembers every answer, with the same results.
// Thread-safety: the caller's connection or context, one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "attendance_workbench/eval_context.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_workbench {

// Nothing when nothing is published and no plan applies.
Result<std::optional<ResolvedDay>> day_arrangement_for(db::Connection& conn, std::int64_t person_id,
                                                       std::string_view date);
Result<std::optional<ResolvedDay>> day_arrangement_for(EvalContext& ctx, std::int64_t person_id,
                                                       std::string_view date);
// A user number without an active identity has no arrangement.
Result<std::optional<ResolvedDay>> day_arrangement_for_user_no(db::Connection& conn, std::int64_t user_no,
                                                               std::string_view date);

// The plan layer alone.
Result<std::optional<ResolvedDay>> resolve_plan_day(db::Connection& conn, std::int64_t person_id,
                                                    std::string_view date);
Result<std::optional<ResolvedDay>> resolve_plan_day(EvalContext& ctx, std::int64_t person_id, std::string_view date);

// "一般班表", "自由排班", "萬能班表" or "週期輪班".
std::string_view plan_kind_label(std::string_view mode);

}  // namespace veko::attendance_workbench
