// The employee self-service routes: /api/self, /api/self-service, /api/prefs.
// Answers nothing until the group's routes exist.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer self_portal_api(const ApiRequest& request);

}  // namespace veko::web
