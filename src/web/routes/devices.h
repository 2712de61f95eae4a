// The controller routes: /api/devices, /api/device/, apply jobs, parameters, fingerprints, queues, clocks.
// Answers nothing until the group's routes exist.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_device_routes(const ApiRequest& request);

}  // namespace veko::web
