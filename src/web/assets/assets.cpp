/*
 * Looks up embedded pages, bundles and pictures by exact name, scanning the constant tables from
 * embedded_data() in order. The results point into those tables, so nothing is copied, and a miss
 * comes back as nullptr or nullopt.
 */
#include "web/assets/assets.h"

namespace veko::web::assets {
namespace {

// The span is only a view, so the returned pointer refers to the table's own element and stays
// valid after the call.
const UiAsset* find_asset(std::span<const NamedAsset> list, std::string_view name) {
  for (const auto& a : list)
    if (a.name == name) return &a.asset;
  return nullptr;
}

std::optional<std::string_view> find_blob(std::span<const EmbeddedBlob> list,
                                          std::string_view name) {
  for (const auto& b : list)
    if (b.name == name) return b.bytes;
  return std::nullopt;
}

}  // namespace

const UiAsset* self_bundle(std::string_view name) {
  return find_asset(embedded_data().self_bundles, name);
}

const UiAsset* admin_bundle(std::string_view name) {
  return find_asset(embedded_data().admin_bundles, name);
}

std::optional<std::string_view> embedded_file(std::string_view path) {
  for (const auto& f : embedded_data().files)
    if (f.path == path) return f.text;
  return std::nullopt;
}

// Files without the admin_lazy mark are reported as absent, even though embedded_file would find
// them.
std::optional<std::string_view> admin_lazy_file(std::string_view path) {
  for (const auto& f : embedded_data().files)
    if (f.admin_lazy && f.path == path) return f.text;
  return std::nullopt;
}

std::optional<std::string_view> app_icon_png(std::string_view path) {
  return find_blob(embedded_data().icons, path);
}

std::optional<std::string_view> scenario_image(std::string_view name) {
  return find_blob(embedded_data().scenario_images, name);
}

}  // namespace veko::web::assets
