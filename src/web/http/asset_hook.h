// The hook through which the router serves the embedded web interface (pages,
// bundles, pictures, installable-app files). It answers nothing until the
// embedded assets exist; the router then goes on with its own steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http/text.h"

namespace veko::web {

struct AssetRequest {
  std::string_view method;
  std::string_view target;  // as sent, query included
  const Headers& headers;
  bool signed_in;  // a session was found
  bool remote;     // came through the tunnel with its public host
};

// A finished answer written with write_response_head.
struct AssetAnswer {
  std::string status;
  std::string content_type;
  std::string cache_control;
  std::string body;
  std::string extra_headers;
};

std::optional<AssetAnswer> serve_embedded_asset(const AssetRequest& request);

}  // namespace veko::web
