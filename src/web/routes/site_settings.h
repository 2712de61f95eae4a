// The system-wide settings the router serves itself: usage scenario and feature
// modules, the controller user capacity and the card-number display format.
// Each save writes its own audit row.
// Thread-safety: stateless; request threads enter concurrently.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

// POST /api/modules/save, GET /api/settings/capacity, POST /api/settings/capacity/save,
// POST /api/settings/card_display/save; none for other requests.
RouteAnswer site_settings_routes(const ApiRequest& request);

}  // namespace veko::web
