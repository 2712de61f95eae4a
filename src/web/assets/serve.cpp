/*
 * Turns a request into an asset answer: pages, script bundles, icons, pictures, brand data and
 * redirects. Each route function returns nullopt when the request is not its own, leaving the
 * caller free to try another, while a 404 answer means the route claimed the path but has nothing
 * to send. Pages and bundles share revalidated(), which chooses between 304, gzip and plain.
 * Answers marked Writer::direct carry a complete HTTP response in their body; the others leave the
 * header lines to be written from their fields.
 */
#include "web/assets/serve.h"

#include "web/assets/brand.h"
#include "web/http/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace veko::web::assets {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "application/javascript; charset=utf-8";

AssetAnswer not_found() {
  AssetAnswer a;
  a.status = "404 Not Found";
  a.content_type = "text/plain; charset=utf-8";
  a.set_body("Not found");
  return a;
}

// no-store keeps the redirect from being reused, as its target can depend on who is signed in.
AssetAnswer redirect(std::string location) {
  AssetAnswer a;
  a.status = "302 Found";
  a.content_type = "text/plain";
  a.extra_headers = "Location: " + location + "\r\nCache-Control: no-store\r\n";
  return a;
}

// Answers 304 or the body (gzip when the client takes it) under the given tag lines.
AssetAnswer revalidated(const AssetRequest& req, const UiAsset& asset, std::string_view type,
                        std::string_view cache, std::string tag_lines) {
  AssetAnswer a;
  a.writer = Writer::head;
  a.content_type = type;
  a.cache_control = cache;
  // The 304 repeats the tag lines but has no body and no Content-Encoding.
  if (req.if_none_match && if_none_match_hits(*req.if_none_match, asset.etag)) {
    a.status = "304 Not Modified";
    a.extra_headers = std::move(tag_lines);
    return a;
  }
  a.status = "200 OK";
  // An empty gzip_body means there is no compressed form, so the plain body goes out even to a
  // client that accepts gzip.
  if (req.gzip && !asset.gzip_body.empty()) {
    a.extra_headers = "Content-Encoding: gzip\r\n" + tag_lines;
    a.set_body(asset.gzip_body);
  } else {
    a.extra_headers = std::move(tag_lines);
    a.set_body(asset.body);
  }
  return a;
}

std::optional<std::string_view> bundle_name(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix) || !target.ends_with(".js") ||
      target.size() < prefix.size() + 3)
    return std::nullopt;
  // For "/self/app.js" and the prefix "/self/", 12 - 6 - 3 leaves 3 characters: "app".
  return target.substr(prefix.size(), target.size() - prefix.size() - 3);
}

// Each path here needs an icon of the same name in the embedded data, because public_asset_route
// dereferences the lookup result directly.
constexpr std::array<std::string_view, 5> kIconPaths = {
    "/app-icon.png", "/app-icon-192.png", "/app-icon-512.png", "/app-icon-maskable.png",
    "/apple-touch-icon.png"};

// The body holds status line, headers and picture together, so Content-Length counts only the PNG
// bytes, not the whole string.
AssetAnswer icon_answer(std::string_view png) {
  AssetAnswer a;
  a.writer = Writer::direct;
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(png.size()) +
      "\r\nConnection: close\r\nCache-Control: max-age=86400\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  out += png;
  a.status = "200 OK";
  a.content_type = "image/png";
  a.own_body(std::move(out));
  return a;
}

AssetAnswer scenario_answer(const AssetRequest& req, std::string_view name) {
  const auto picture = scenario_image(name);
  if (!picture) return not_found();
  // The tag is computed from the picture's bytes on each request, since an EmbeddedBlob stores
  // none.
  const std::string tag = image_etag(*picture);
  AssetAnswer a;
  a.writer = Writer::head;
  a.content_type = "image/webp";
  a.cache_control = "max-age=86400";
  a.extra_headers = "ETag: " + tag + "\r\n";
  if (req.if_none_match && if_none_match_hits(*req.if_none_match, tag)) {
    a.status = "304 Not Modified";
  } else {
    a.status = "200 OK";
    a.set_body(*picture);
  }
  return a;
}

}  // namespace

// 64-bit FNV-1a over the bytes, written as 16 lowercase hex digits, highest first, inside the
// quotes an ETag needs. Empty input leaves the starting value, giving "img-cbf29ce484222325". It
// detects changed content and is not a cryptographic digest.
std::string image_etag(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Read as unsigned so that bytes from 0x80 up are not sign-extended into the upper bits of the
  // hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"img-";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 15];
  return out + "\"";
}

AssetAnswer serve_page(const AssetRequest& req, const UiAsset& asset) {
  // The page's own policy line allows exactly its inline scripts.
  std::string tags = "ETag: " + std::string(asset.etag) + "\r\nVary: Accept-Encoding\r\n" +
                     std::string(asset.csp_header);
  return revalidated(req, asset, kHtml, "no-cache, private", std::move(tags));
}

AssetAnswer serve_bundle(const AssetRequest& req, const UiAsset* asset) {
  if (!asset) return not_found();
  // Plain and gzip bodies share one ETag, so Vary tells caches to keep them apart by
  // Accept-Encoding.
  std::string tags = "ETag: " + std::string(asset->etag) + "\r\nVary: Accept-Encoding\r\n";
  return revalidated(req, *asset, kJs, "no-cache", std::move(tags));
}

std::optional<AssetAnswer> public_asset_route(const AssetRequest& req) {
  if (req.method != "GET") return std::nullopt;
  // Compared with its query still attached, so "/sw.js?x=1" does not match "/sw.js".
  const auto target = req.target;
  const bool icon = std::find(kIconPaths.begin(), kIconPaths.end(), target) != kIconPaths.end();
  if (target == "/manifest.webmanifest" || target == "/sw.js" || icon) {
    // The manifest, service worker and icons exist only for remote requests; a local one gets 404
    // here instead of falling through to other routes.
    if (!req.remote) return not_found();
    if (icon) return icon_answer(*app_icon_png(target));
    AssetAnswer a;
    a.status = "200 OK";
    if (target == "/sw.js") {
      a.writer = Writer::head;
      a.content_type = kJs;
      a.cache_control = "no-cache";
      // Lets the worker control the whole site, whatever scope its own path would give it.
      a.extra_headers = "Service-Worker-Allowed: /\r\nContent-Security-Policy: default-src 'self'\r\n";
      a.set_body(embedded_data().service_worker);
    } else {
      a.content_type = "application/manifest+json";
      a.set_body(embedded_data().web_manifest);
    }
    return a;
  }
  // Once the name has the right shape the route is settled: an unknown bundle gives 404, not
  // nullopt.
  if (const auto name = bundle_name(target, "/self/")) return serve_bundle(req, self_bundle(*name));
  if (const auto name = bundle_name(target, "/ui/bundle/"))
    return serve_bundle(req, admin_bundle(*name));
  if (target.starts_with("/assets/")) return scenario_answer(req, target.substr(8));
  return std::nullopt;
}

std::optional<AssetAnswer> workbench_redirect_route(const AssetRequest& req) {
  if (req.method != "GET" || path_of(req.target) != "/attendance-workbench") return std::nullopt;
  const auto query = parse_query(query_of(req.target));
  const auto it = query.find("view");
  // Only view=daily selects the daily tab; a missing or different value leads to
  // "/#attendance/schedule".
  const bool daily = it != query.end() && it->second == "daily";
  return redirect(std::string("/#attendance/") + (daily ? "daily" : "schedule"));
}

std::optional<AssetAnswer> brand_route(const AssetRequest& req, const std::string& database_path) {
  if (req.method != "GET") return std::nullopt;
  const auto path = path_of(req.target);
  if (path == "/api/brand") {
    AssetAnswer a;
    a.status = "200 OK";
    a.content_type = "application/json";
    a.own_body(brand_json(database_path));
    return a;
  }
  if (path != "/api/brand/image") return std::nullopt;
  // The kind is taken from the raw target as it stands, without decoding.
  std::string_view kind;
  // Takes the text after the first "kind=" up to the next "&", so "?kind=logo&v=1" gives "logo".
  // Without it the kind stays empty, which load_brand_image refuses, and the answer is 404.
  if (const auto at = req.target.find("kind="); at != std::string_view::npos) {
    kind = req.target.substr(at + 5);
    kind = kind.substr(0, kind.find('&'));
  }
  const auto picture = load_brand_image(database_path, kind);
  if (!picture) {
    AssetAnswer a;
    a.status = "404 Not Found";
    a.content_type = "text/plain; charset=utf-8";
    a.set_body("沒有這張圖");
    return a;
  }
  AssetAnswer a;
  a.writer = Writer::direct;
  a.status = "200 OK";
  a.content_type = picture->content_type;
  a.own_body("HTTP/1.1 200 OK\r\nContent-Type: " + picture->content_type + "\r\nContent-Length: " +
             std::to_string(picture->bytes.size()) +
             "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n" +
             picture->bytes);
  return a;
}

// Chooses by path and then by visitor. Signed-out visitors get the login page at "/login" and "/",
// and are redirected from "/self" with a return path. Signed-in visitors leave "/login" for
// return_path, and a plain employee is sent from "/" to "/self".
std::optional<AssetAnswer> page_route(const AssetRequest& req, const PageVisitor& visitor,
                                      std::string_view return_path) {
  if (req.method != "GET") return std::nullopt;
  const auto path = path_of(req.target);
  if (path == "/login") {
    if (!visitor.signed_in) return serve_page(req, login_page_asset());
    return redirect(std::string(return_path));
  }
  if (path == "/self") {
    if (!visitor.signed_in) return redirect("/login?return=%2Fself");
    return serve_page(req, self_page_asset());
  }
  if (!visitor.signed_in) {
    // Tests the whole target, so a signed-out request for "/?x=1" is left to the caller, whereas
    // the signed-in check below ignores the query.
    if (req.target == "/") return serve_page(req, login_page_asset());
    return std::nullopt;
  }
  if (path == "/") {
    if (visitor.plain_employee) return redirect("/self");
    return serve_page(req, index_page_asset());
  }
  return std::nullopt;
}

}  // namespace veko::web::assets
