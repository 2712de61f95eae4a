#include "web/routes/self_portal.h"

#include "web/routes/prefs_routes.h"

namespace veko::web {

RouteAnswer self_portal_api(const ApiRequest& r) { return prefs_routes(r); }

}  // namespace veko::web
