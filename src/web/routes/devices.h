// The controller routes: /api/devices, /api/device/, apply jobs, parameters, fingerprints, queues, clocks.
// Serves the controller registry and the queue routes; the group's other paths are not
// handled yet, so the dispatch chain goes on for them.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_device_routes(const ApiRequest& request);

}  // namespace veko::web
