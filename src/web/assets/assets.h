// The embedded web interface as the server holds it: the assembled pages and bundles
// (built once, at build time, by tools/embed-assets from the repository's ui/,
// self_ui/ and root pages), the embedded source files, the icons, the scenario
// pictures, the service worker and the web manifest. Everything here is constant
// data, so every accessor is safe from any thread without locking.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace veko::web::assets {

// One assembled text ready to serve.
struct UiAsset {
  std::string_view body;
  std::string_view gzip_body;   // empty when compression failed: then always sent plain
  std::string_view etag;        // quotes included
  std::string_view csp_header;  // policy line for the body's inline scripts, "\r\n" included
};

struct NamedAsset {
  std::string_view name;
  UiAsset asset;
};

struct EmbeddedFile {
  std::string_view path;
  std::string_view text;
  bool admin_lazy;  // one of the files the administration bundles are made of
};

struct EmbeddedBlob {
  std::string_view name;
  std::string_view bytes;
};

struct EmbeddedData {
  std::span<const EmbeddedFile> files;
  UiAsset index_page;
  UiAsset self_page;
  UiAsset login_page;
  std::span<const NamedAsset> self_bundles;   // in table order
  std::span<const NamedAsset> admin_bundles;  // in table order
  std::span<const EmbeddedBlob> icons;        // by request path ("/app-icon.png")
  std::span<const EmbeddedBlob> scenario_images;  // by file name ("scenario-company.webp")
  std::string_view service_worker;
  std::string_view web_manifest;
};

// Defined by the generated source.
const EmbeddedData& embedded_data();

inline const UiAsset& index_page_asset() { return embedded_data().index_page; }
inline const UiAsset& self_page_asset() { return embedded_data().self_page; }
inline const UiAsset& login_page_asset() { return embedded_data().login_page; }

// The bundle whose name equals `name` exactly, or nullptr.
const UiAsset* self_bundle(std::string_view name);
const UiAsset* admin_bundle(std::string_view name);

// The text of an embedded file by exact path (any table / administration bundles only).
std::optional<std::string_view> embedded_file(std::string_view path);
std::optional<std::string_view> admin_lazy_file(std::string_view path);

std::optional<std::string_view> app_icon_png(std::string_view path);
std::optional<std::string_view> scenario_image(std::string_view name);

}  // namespace veko::web::assets
