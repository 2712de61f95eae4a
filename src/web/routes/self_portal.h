// The employee self-service routes: /api/self, /api/self-service, /api/prefs.
// Only the preferences are answered so far.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer self_portal_api(const ApiRequest& request);

}  // namespace veko::web
