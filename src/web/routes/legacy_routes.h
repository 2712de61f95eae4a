// The 701 import routes: the whole-installation preview and apply (the apply
// holds collection first, checks the preview's fingerprint and keeps restore
// points before and after), and the persons-and-punches preview and apply of
// two CSV texts. Each opens its own connection.
// Thread-safety: request threads; the maintenance slot orders the hold.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

ApiResponse legacy_install_preview_route(const ApiRequest& r);
ApiResponse legacy_install_apply_route(const ApiRequest& r);
ApiResponse legacy_folder_preview_route(const ApiRequest& r);
ApiResponse legacy_folder_apply_route(const ApiRequest& r);

}  // namespace veko::web
