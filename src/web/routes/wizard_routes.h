// The first-run wizard's routes under /api/setup-wizard/, served by the router
// itself: progress, site basics, the backup-folder test and the old-install check.
// Thread-safety: stateless; request threads enter concurrently.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

// An answer with an empty status means: close the connection without one (the
// stored progress or the basics could not be read).
RouteAnswer wizard_routes(const ApiRequest& request);

}  // namespace veko::web
