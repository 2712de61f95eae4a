/*
 * Asks the LAN, branch and cloud routes in that order and returns the first answer it gets.
 */
#include "web/routes/cloud_branch.h"

#include "web/routes/branch_routes.h"
#include "web/routes/cloud_routes.h"
#include "web/routes/lan_routes.h"

namespace veko::web {

RouteAnswer cloud_branch_routes(const ApiRequest& r) {
  if (auto a = lan_routes(r)) return a;
  if (auto a = branch_routes(r)) return a;
  return cloud_routes(r);
}

}  // namespace veko::web
