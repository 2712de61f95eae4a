// Answers of the routes that deliver the web interface itself: the three pages, the
// script bundles, the scenario pictures, the installable-app files and the old
// workbench address. Each function decides the answer as a value; the router's
// asset hook writes it. Pure functions over constant data, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/assets/assets.h"

namespace veko::web::assets {

// How an answer is written.
enum class Writer {
  response,  // the usual writer: common header block, "Cache-Control: no-store"
  head,      // the common header block with `cache_control`
  direct,    // a complete answer written as it is (icons): `body` holds everything
};

struct AssetAnswer {
  Writer writer = Writer::response;
  std::string status;
  std::string content_type;
  std::string cache_control;  // Writer::head only
  std::string extra_headers;  // each line ends in "\r\n"
  std::string_view body() const { return owns_ ? owned_ : constant_; }
  void set_body(std::string_view constant) { constant_ = constant, owns_ = false; }
  void own_body(std::string text) { owned_ = std::move(text), owns_ = true; }

 private:
  std::string_view constant_;  // embedded data, lives as long as the program
  std::string owned_;
  bool owns_ = false;
};

// What these routes look at in a request.
struct AssetRequest {
  std::string_view method;
  std::string_view target;  // raw, query included
  std::optional<std::string_view> if_none_match;
  bool gzip = false;    // the client accepts gzip
  bool remote = false;  // arrived through the remote-access tunnel with its public host
};

// A 64-bit FNV-1a entity tag of picture bytes: "\"img-0123456789abcdef\"".
std::string image_etag(std::string_view bytes);

AssetAnswer serve_page(const AssetRequest& req, const UiAsset& asset);
AssetAnswer serve_bundle(const AssetRequest& req, const UiAsset* asset);

// The routes that need no session and are answered after the session lookup:
// web manifest, icons, service worker (remote requests only), self-service and
// administration bundles, scenario pictures. Nothing when the request is not one.
std::optional<AssetAnswer> public_asset_route(const AssetRequest& req);

// "/attendance-workbench" (answered before the session lookup), or nothing.
std::optional<AssetAnswer> workbench_redirect_route(const AssetRequest& req);

// "/api/brand" and "/api/brand/image", or nothing.
std::optional<AssetAnswer> brand_route(const AssetRequest& req, const std::string& database_path);

// The pages. `return_path` is the safe local target of the sign-in redirect.
struct PageVisitor {
  bool signed_in = false;
  bool plain_employee = false;  // no permission, not a manager, linked to a person
};
std::optional<AssetAnswer> page_route(const AssetRequest& req, const PageVisitor& visitor,
                                      std::string_view return_path);

}  // namespace veko::web::assets
