#include "web/routes/self_portal.h"

namespace veko::web {

RouteAnswer self_portal_api(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
