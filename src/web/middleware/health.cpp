/*
 * Builds the health JSON and gives remote callers less: for them requires_setup is false and
 * hw_code is empty, whatever the host's state.
 */
#include "web/middleware/health.h"

#include <fmt/format.h>

#include "branch/cloud_state.h"
#include "web/http/text.h"
#include "web/http/version.h"
#include "web/routes/dispatch.h"

namespace veko::web {

ApiResponse health_answer(const std::string& database_path, bool needs_first_admin, bool remote) {
  // Only whether a cloud state loads counts here; its contents are not used.
  const bool reset = branch::load_cloud_state(database_path).has_value();
  return json_answer(
      "200 OK",
      fmt::format("{{\"ok\":true,\"requires_setup\":{},\"remote\":{},\"reset\":{},\"mode\":\"continuous\","
                  "\"version\":{},\"hw_code\":{}}}",
                  needs_first_admin && !remote, remote, reset, json_string(kProgramVersion),
                  json_string(remote ? std::string() : host_hw_code())));
}

}  // namespace veko::web
