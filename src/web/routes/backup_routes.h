// The restore-point routes of the backups page: the list, a manual restore
// point, a full restore, the confirmation that lets collection run again, and
// the reset to a fresh installation. Each answers the whole response.
// Thread-safety: request threads; the work below serialises itself.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

ApiResponse list_restore_points_route(const ApiRequest& r);
ApiResponse create_restore_point_route(const ApiRequest& r);
ApiResponse restore_point_route(const ApiRequest& r);
ApiResponse confirm_collection_route(const ApiRequest& r);
ApiResponse reset_installation_route(const ApiRequest& r);

}  // namespace veko::web
