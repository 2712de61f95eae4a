// The clock routes of the device group: the daily clock-sync schedule with its
// last runs, and the manual sync of one controller, written once under the
// controller's lock and read back, never repeated.
// Thread-safety: each call works on its request's connection or its own.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

// /api/clock/schedule (GET, POST) and /api/clock/sync (POST); nothing for other paths.
RouteAnswer handle_clock_routes(const ApiRequest& request);

}  // namespace veko::web
