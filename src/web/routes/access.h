// The access-rights routes: /api/roveva, /api/mobile-keys, time zones, holidays, lifts, events, doors.
// Answers nothing until the group's routes exist.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_roveva_routes(const ApiRequest& request);

}  // namespace veko::web
