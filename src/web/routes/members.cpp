#include "web/routes/members.h"

namespace veko::web {

std::optional<Result<std::string>> handle_member_routes(std::string_view, db::Connection&, const QueryMap&,
                                                        std::string_view, const auth::Session&,
                                                        std::optional<std::uint32_t>, const std::string&) {
  return std::nullopt;
}

}  // namespace veko::web
