#include "web/routes/attendance_views.h"

namespace veko::web {

RouteAnswer attendance_group_routes(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
