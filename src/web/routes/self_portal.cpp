/*
 * Offers a request to self_service_routes first and leaves the unanswered ones to prefs_routes.
 */
#include "web/routes/self_portal.h"

#include "web/routes/prefs_routes.h"
#include "web/routes/self_service_routes.h"

namespace veko::web {

RouteAnswer self_portal_api(const ApiRequest& r) {
  if (auto answer = self_service_routes(r)) return answer;
  return prefs_routes(r);
}

}  // namespace veko::web
