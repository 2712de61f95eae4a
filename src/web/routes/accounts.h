// The account and permission-group routes under /api/auth/ (the accounts
// screen): the lists, group save and delete, account save, batch changes and
// logins for many staff. All three router variants answer them alike; the
// router has already checked the session and its rights.
// Thread-safety: stateless.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_account_routes(const ApiRequest& request);

}  // namespace veko::web
