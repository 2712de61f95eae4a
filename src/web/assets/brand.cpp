/*
 * Builds the brand reply and loads brand pictures from the saved cloud state, read afresh on each
 * call. Both paths go through checked_image, so the reply announces a picture only if its file
 * passes the same test that serving it requires.
 */
#include "web/assets/brand.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "branch/brand_images.h"
#include "branch/cloud_state.h"
#include "core/sha256.h"

namespace veko::web::assets {
namespace {

using nlohmann::json;

// A member that is absent or not a string reads as empty.
std::string text_member(const json& brand, const char* key) {
  auto it = brand.find(key);
  return it != brand.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The picture when the brand names its digest and the stored bytes match it.
std::optional<BrandImage> checked_image(const std::string& database_path, const json& brand, std::string_view kind) {
  const std::string digest = text_member(brand, std::string(kind).c_str());
  if (digest.empty()) return std::nullopt;
  std::ifstream in(branch::brand_image_path(database_path, kind), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string bytes = buf.str();
  auto type = branch::brand_image_type(bytes);
  // The digest ties the file to the current brand data, so a leftover or half-written picture is
  // treated as missing.
  if (!type || sha256_hex(bytes) != digest) return std::nullopt;
  return BrandImage{std::move(bytes), std::string(*type)};
}

json brand_of(const std::string& database_path) {
  auto state = branch::load_cloud_state(database_path);
  if (!state || !state->brand.is_object()) return json::object();
  return state->brand;
}

}  // namespace

std::string brand_json(const std::string& database_path) {
  const json brand = brand_of(database_path);
  nlohmann::ordered_json out;
  out["ok"] = true;
  for (const char* key : {"name", "phone", "email", "line"}) out[key] = text_member(brand, key);
  std::string v;
  for (std::string_view kind : branch::kBrandImageKinds) {
    out[std::string(kind)] = checked_image(database_path, brand, kind).has_value();
    const std::string digest = text_member(brand, std::string(kind).c_str());
    // Joins the first 8 characters of each digest, so "v" changes when a picture's digest prefix
    // does; digests "a1b2c3d4..." and "99887766..." give "a1b2c3d499887766".
    if (digest.size() >= 8) v += digest.substr(0, 8);
  }
  out["v"] = v;
  // Invalid UTF-8 in a brand text is replaced instead of making dump throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<BrandImage> load_brand_image(const std::string& database_path, std::string_view kind) {
  if (kind != "logo" && kind != "line_qr") return std::nullopt;
  return checked_image(database_path, brand_of(database_path), kind);
}

}  // namespace veko::web::assets
