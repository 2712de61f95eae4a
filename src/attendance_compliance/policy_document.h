// The attendance policy document: the company-wide attendance settings in one
// JSON object (cutoff, leave-day length, labour-rule warnings and the scope of
// the scheduling reminders, the mobile punch and the old single punch point,
// notifications, approval settings). Values that do not read take defaults;
// only a database error fails it.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_compliance {

// A chat webhook URL is a credential: without `may_see_private` (the caller's
// account has attendance or system) the webhook URL, its last error and the
// people list are empty.
Result<nlohmann::json> attendance_policy_json(db::Connection& conn, bool may_see_private);

}  // namespace veko::attendance_compliance
