// The API dispatch chain: asks the route groups in their fixed order whether a
// request is theirs; the first that knows the path answers. Also the helpers the
// router uses around it (module refusals, the legacy-import allowance, the
// host's hardware code).
// Thread-safety: stateless; request threads enter concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "branch/machine_identity.h"
#include "db/feature_modules.h"
#include "web/routes/api.h"

namespace veko::web {

RouteAnswer dispatch_api(const ApiRequest& request);

// The refusal of a switched-off module whose routes the target's path belongs to.
std::optional<std::string_view> module_off_message(const db::FeatureModules& modules, std::string_view target);

bool legacy_import_allowed(bool attendance_on, bool has_people_area, std::string_view method,
                           std::string_view target);

using branch::host_hw_code;

}  // namespace veko::web
