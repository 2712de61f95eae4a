// The access-log routes of the access group (GET only): the recent event feed
// /api/events, the access log /api/roveva/log with its options, snapshot list and
// workbook export, and the report page /api/reports/roveva. An account that may
// not see every record sees only its linked person position's.
// Thread-safety: each call works on its request's connection.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_roveva_log_routes(const ApiRequest& request);

}  // namespace veko::web
