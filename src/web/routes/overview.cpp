#include "web/routes/overview.h"

#include "overview_feed.h"

namespace veko::web {

ApiResponse overview_route(const ApiRequest& r) {
  const bool compact = parse_query(r.query)["compact"] == "1";
  auto body = overview_feed(r.database_path, r.session, compact);
  if (!body) return db_error_response(std::unexpected(body.error()));
  return json_answer("200 OK", std::move(*body));
}

}  // namespace veko::web
