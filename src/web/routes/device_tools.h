// The finding and checking routes of the device group: the probe of one address
// over its stations, the test of one station (stored as the last probe result
// unless asked not to), the ping of one or all controllers and the subnet scan.
// None writes anything to a controller.
// Thread-safety: each call joins the threads it starts before it answers.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

// POST /api/device/probe, /api/device/test, /api/device/ping, /api/devices/ping,
// /api/devices/scan; nothing for other paths.
RouteAnswer handle_device_tool_routes(const ApiRequest& request);

}  // namespace veko::web
