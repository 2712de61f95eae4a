#include "web/routes/access.h"

namespace veko::web {

RouteAnswer handle_roveva_routes(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
