#include "auth/rights.h"

namespace veko::auth {

bool restricted_path_allowed(const Session&, std::string_view, std::string_view) { return false; }

std::optional<std::string> self_service_feature_gate(db::Connection&, const Session&, std::string_view,
                                                     std::string_view) {
  return std::nullopt;
}

}  // namespace veko::auth
