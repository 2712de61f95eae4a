#include "web/routes/cloud_branch.h"

namespace veko::web {

RouteAnswer cloud_branch_routes(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
