// The self-service switches: GET /api/self-service (every switch as a boolean)
// and POST /api/self-service/save (form: switch key → "1" or "0"), part of the
// self-service route group.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer self_service_routes(const ApiRequest& request);

}  // namespace veko::web
