// The attendance-day cutoff (setting attendance_day_cutoff, "HH:MM") and the
// current attendance date it gives. Runs on the caller's connection.
#pragma once

#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_workbench {

// "03:59" when the setting is absent; "考勤換日時間設定無效" when it is no valid time.
Result<std::string> load_day_cutoff(db::Connection& conn);

// Today's attendance date as "YYYY-MM-DD" in local time (UTC+8).
Result<std::string> attendance_day_now(db::Connection& conn);

}  // namespace veko::attendance_workbench
