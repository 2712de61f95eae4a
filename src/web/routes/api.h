// The route-group contract: the router hands every API request it does not serve
// itself to the dispatch chain as an ApiRequest; each group answers the paths it
// owns and returns nothing for every other path.
// Thread-safety: an ApiRequest belongs to its request thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "db/feature_modules.h"
#include "db/sqlite.h"
#include "web/http/response.h"
#include "web/http/text.h"

namespace veko::web {

struct ApiRequest {
  std::string database_path;
  std::string_view method;
  std::string_view path;    // target without the query
  std::string_view query;   // after "?"
  std::string_view target;  // as sent
  std::string_view body;
  std::string_view body_bytes;
  const Headers& headers;
  db::Connection& connection;  // the request's pooled connection
  const auth::Session& session;
  const db::FeatureModules& modules;
  bool remote = false;
  std::optional<std::string> client;  // the client's IP address
};

using RouteAnswer = std::optional<ApiResponse>;

}  // namespace veko::web
