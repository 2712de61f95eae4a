// The hook through which the router serves the embedded web interface: the pages,
// script bundles, scenario pictures, installable-app files, installer brand data
// and the old workbench address. Each call writes the whole answer itself and
// says so; nothing means the request is not one of these routes and the router
// goes on with its own steps. Safe from any connection thread: it reads only
// constant data and the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "core/error.h"
#include "web/http/stream.h"
#include "web/http/text.h"

namespace veko::web {

struct AssetRequest {
  std::string_view method;
  std::string_view target;  // as sent, query included
  const Headers& headers;
  const auth::Session* session;  // nullptr without a session
  bool remote;                   // came through the tunnel with its public host
  const std::string& database_path;
};

// Routes answered before the session lookup: "/attendance-workbench".
std::optional<Result<void>> serve_open_asset(Stream& out, const AssetRequest& request);

// Routes answered after the session lookup, whether or not there is a session.
std::optional<Result<void>> serve_embedded_asset(Stream& out, const AssetRequest& request);

}  // namespace veko::web
