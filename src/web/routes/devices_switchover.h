// The switch-over status that the devices screen reads before it saves a new or
// moved controller. Until the switch-over wizard lands this host answers only
// whether 701Savelo runs here, and it never looks for that process on Linux.
// Thread-safety: stateless.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

// GET /api/switchover/status; nothing for other paths.
RouteAnswer handle_switchover_status_route(const ApiRequest& request);

}  // namespace veko::web
