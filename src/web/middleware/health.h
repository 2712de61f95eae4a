// The health answer of GET /api/health: served before any session lookup; the
// sign-in page and the updater read it.
#pragma once

#include <string>

#include "web/http/response.h"

namespace veko::web {

ApiResponse health_answer(const std::string& database_path, bool needs_first_admin, bool remote);

}  // namespace veko::web
