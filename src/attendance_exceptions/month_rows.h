// The day-board rows of one date inside a caller's evaluation context, so a
// month of dates shares one context, and the month exception document built
// from them plus the waiting requests and the late punches.
// Thread-safety: the caller's connection and context, one thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attendance_workbench/eval_context.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_exceptions {

// Every board row of the date, the day counted as over.
Result<std::vector<nlohmann::json>> daily_rows_in(db::Connection& conn, attendance_workbench::EvalContext& ctx,
                                                  const std::string& date, const std::string& name_filter);

}  // namespace veko::attendance_exceptions
