#include "web/routes/attendance.h"

namespace veko::web {

RouteAnswer attendance_api(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
