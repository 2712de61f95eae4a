// The shifts in force: the newest unarchived version of every shift family,
// each as the compact object the month close keeps among its rules.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_workbench {

// {"id","name","start","end","break_start","break_end","segments","late_grace",
// "early_grace","cross_midnight"} per family, by family id.
Result<std::vector<std::string>> current_shift_list(db::Connection& conn);

}  // namespace veko::attendance_workbench
