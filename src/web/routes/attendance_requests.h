// The attendance request routes: filing, withdrawing, reviewing and listing
// leave, leave cancellations, outings, after-hours exemptions, punch
// corrections and overtime, the approvers' single and batch review, and the
// steps of one request. The attendance dispatcher hands over every matched
// route whose arm it does not hold itself; a path this group does not know is
// not handled.
// Thread-safety: stateless; each arm opens its own connection.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer attendance_request_api(const ApiRequest& request);

}  // namespace veko::web
