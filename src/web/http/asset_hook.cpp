/*
 * Turns the router's request into the form the asset routes expect, asks those routes in a fixed
 * order and writes the first answer one of them gives. The route functions return plain values, so
 * socket output happens only in `write`. An empty optional means no route matched; a write error
 * comes back inside a filled optional, so the router can tell the two apart.
 */
#include "web/http/asset_hook.h"

#include <algorithm>

#include "web/assets/serve.h"
#include "web/http/response.h"

namespace veko::web {
namespace {

// Copies views, not text: the result must not outlive the request and its headers.
assets::AssetRequest asset_request(const AssetRequest& r) {
  assets::AssetRequest a;
  a.method = r.method;
  a.target = r.target;
  if (auto it = r.headers.find("if-none-match"); it != r.headers.end()) a.if_none_match = it->second;
  a.gzip = accepts_gzip(r.headers);
  a.remote = r.remote;
  return a;
}

// The account of a plain employee goes to the self-service page.
bool plain_employee(const auth::Session& s) {
  // All three conditions must hold; an account without permissions that is linked to no person is
  // not counted.
  return s.permissions.empty() && !s.is_manager && s.person_user_no.has_value();
}

Result<void> write(Stream& out, const assets::AssetAnswer& a) {
  switch (a.writer) {
    case assets::Writer::direct:
      return out.write_all(a.body());
    case assets::Writer::head:
      return write_response_head(out, a.status, a.content_type, a.cache_control, a.body(), a.extra_headers);
    case assets::Writer::response:
      break;
  }
  return write_response(out, a.status, a.content_type, a.body(), a.extra_headers);
}

}  // namespace

std::optional<Result<void>> serve_open_asset(Stream& out, const AssetRequest& request) {
  if (auto a = assets::workbench_redirect_route(asset_request(request))) return write(out, *a);
  return std::nullopt;
}

// Page routes come last because only they need the visitor and the return path.
std::optional<Result<void>> serve_embedded_asset(Stream& out, const AssetRequest& request) {
  const auto req = asset_request(request);
  if (auto a = assets::brand_route(req, request.database_path)) return write(out, *a);
  if (auto a = assets::public_asset_route(req)) return write(out, *a);
  assets::PageVisitor visitor;
  visitor.signed_in = request.session != nullptr;
  // The null test comes first, so the session is never dereferenced when there is none.
  visitor.plain_employee = request.session && plain_employee(*request.session);
  const std::string back = safe_return_path(query_of(request.target));
  if (auto a = assets::page_route(req, visitor, back)) return write(out, *a);
  return std::nullopt;
}

}  // namespace veko::web
