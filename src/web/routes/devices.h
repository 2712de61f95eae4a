// The controller routes: /api/devices, /api/device/, apply jobs, parameters, fingerprints, queues, clocks.
// Serves the registry, parameters and ledger here, and hands the collection, clock,
// detection and fingerprint paths to their own files; other paths go on down the chain.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_device_routes(const ApiRequest& request);

}  // namespace veko::web
