// The collection routes of the device group: the collectors' idle poll intervals,
// the ingestion report, the release and the isolation of a held controller, the
// link monitor and the reset of its poll statistics.
// Thread-safety: each call works on its request's connection or its own.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

// /api/collection/settings, /api/ingestion…, /api/queue/…, /api/devices/overview,
// /api/devices/loss/clear; nothing for other paths.
RouteAnswer handle_queue_routes(const ApiRequest& request);

}  // namespace veko::web
