// The access log and event rows of the access route group: GET /api/events, the
// /api/roveva/log family and /api/reports/roveva. Asked first by the access
// dispatch; answers nothing for any other path.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_roveva_log_routes(const ApiRequest& request);

}  // namespace veko::web
