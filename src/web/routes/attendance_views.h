// The attendance routes of the day board, the month views, the month close and
// its exceptions, and the attendance groups; asked first by the attendance
// dispatcher. A path they do not own is not handled.
// Thread-safety: stateless; request threads enter concurrently.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer attendance_view_routes(const ApiRequest& request);
RouteAnswer attendance_close_routes(const ApiRequest& request);
RouteAnswer attendance_group_routes(const ApiRequest& request);

}  // namespace veko::web
