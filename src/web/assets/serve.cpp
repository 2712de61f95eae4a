#include "web/assets/serve.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace veko::web::assets {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "application/javascript; charset=utf-8";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <class F>
void for_each_item(std::string_view list, char sep, F&& f) {
  std::size_t pos = 0;
  while (true) {
    const auto next = list.find(sep, pos);
    f(list.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

AssetAnswer not_found() {
  AssetAnswer a;
  a.status = "404 Not Found";
  a.content_type = "text/plain; charset=utf-8";
  a.set_body("Not found");
  return a;
}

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
  if (req.if_none_match && if_none_match_hits(*req.if_none_match, asset.etag)) {
    a.status = "304 Not Modified";
    a.extra_headers = std::move(tag_lines);
    return a;
  }
  a.status = "200 OK";
  if (accepts_gzip(req.accept_encoding) && !asset.gzip_body.empty()) {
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
  return target.substr(prefix.size(), target.size() - prefix.size() - 3);
}

constexpr std::array<std::string_view, 5> kIconPaths = {
    "/app-icon.png", "/app-icon-192.png", "/app-icon-512.png", "/app-icon-maskable.png",
    "/apple-touch-icon.png"};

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

bool if_none_match_hits(std::string_view header_value, std::string_view etag) {
  bool hit = false;
  for_each_item(header_value, ',', [&](std::string_view item) {
    item = trim(item);
    if (item == "*" || item == etag) hit = true;
    if (item.starts_with("W/") && trim(item.substr(2)) == etag) hit = true;
  });
  return hit;
}

bool accepts_gzip(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return false;
  bool ok = false;
  for_each_item(*accept_encoding, ',', [&](std::string_view item) {
    if (ok) return;
    const auto semi = item.find(';');
    if (!iequals(trim(item.substr(0, semi)), "gzip")) return;
    bool refused = false;
    if (semi != std::string_view::npos) {
      for_each_item(item.substr(semi + 1), ';', [&](std::string_view param) {
        param = trim(param);
        if (!param.starts_with("q=") && !param.starts_with("Q=")) return;
        const auto q = trim(param.substr(2));
        if (q == "0" || q == "0.0" || q == "0.00" || q == "0.000") refused = true;
      });
    }
    if (!refused) ok = true;
  });
  return ok;
}

std::string image_etag(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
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
  std::string tags = "ETag: " + std::string(asset->etag) + "\r\nVary: Accept-Encoding\r\n";
  return revalidated(req, *asset, kJs, "no-cache", std::move(tags));
}

std::optional<AssetAnswer> public_asset_route(const AssetRequest& req) {
  if (req.method != "GET") return std::nullopt;
  const auto target = req.target;
  const bool icon = std::find(kIconPaths.begin(), kIconPaths.end(), target) != kIconPaths.end();
  if (target == "/manifest.webmanifest" || target == "/sw.js" || icon) {
    if (!req.remote) return not_found();
    if (icon) return icon_answer(*app_icon_png(target));
    AssetAnswer a;
    a.status = "200 OK";
    if (target == "/sw.js") {
      a.writer = Writer::head;
      a.content_type = kJs;
      a.cache_control = "no-cache";
      a.extra_headers = "Service-Worker-Allowed: /\r\nContent-Security-Policy: default-src 'self'\r\n";
      a.set_body(embedded_data().service_worker);
    } else {
      a.content_type = "application/manifest+json";
      a.set_body(embedded_data().web_manifest);
    }
    return a;
  }
  if (const auto name = bundle_name(target, "/self/")) return serve_bundle(req, self_bundle(*name));
  if (const auto name = bundle_name(target, "/ui/bundle/"))
    return serve_bundle(req, admin_bundle(*name));
  if (target.starts_with("/assets/")) return scenario_answer(req, target.substr(8));
  return std::nullopt;
}

std::optional<AssetAnswer> workbench_redirect_route(const AssetRequest& req) {
  if (req.method != "GET" || path_of(req.target) != "/attendance-workbench") return std::nullopt;
  std::string_view view;
  const auto q = req.target.find('?');
  if (q != std::string_view::npos) {
    for_each_item(req.target.substr(q + 1), '&', [&](std::string_view piece) {
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == "view") view = piece.substr(eq + 1);
    });
  }
  return redirect(std::string("/#attendance/") + (view == "daily" ? "daily" : "schedule"));
}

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
