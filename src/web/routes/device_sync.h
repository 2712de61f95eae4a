// The controller sync routes: the sync preview and the job made from it, the
// read-backs of unproven writes, the per-person sync states, the apply and job
// routes, and the person slots of a controller with their copy into the program.
// Dispatched from handle_device_routes; each answers only its own paths.
#pragma once

#include <string>

#include "core/error.h"
#include "db/sqlite.h"
#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_device_sync_routes(const ApiRequest& request);
RouteAnswer handle_device_job_routes(const ApiRequest& request);
RouteAnswer handle_device_slot_routes(const ApiRequest& request);

// {"ok":true,"people":[...],"devices":[...]}: per person and target controller
// "synced", "pending" or "failed", from the newest upload attempts.
Result<std::string> people_sync_status(db::Connection& conn);

}  // namespace veko::web
