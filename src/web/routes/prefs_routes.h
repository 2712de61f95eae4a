// The signed-in account's own preferences: GET /api/prefs?key= and POST
// /api/prefs/save (form `key`, `value`), part of the self-service route group.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer prefs_routes(const ApiRequest& request);

}  // namespace veko::web
