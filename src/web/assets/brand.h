// The installer's brand as the pages show it: name, contacts and two pictures that
// the cloud service hands down with its replies (kept in cloud.json and beside it).
// Without a registration or a brand the texts are empty and no picture shows.
// Reads files only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veko::web::assets {

// {"ok":true,"name":"","phone":"","email":"","line":"","logo":false,"line_qr":false,"v":""}
// filled from the brand data when there is some.
std::string brand_json(const std::string& database_path);

struct BrandImage {
  std::string bytes;
  std::string content_type;
};

// The stored picture of kind "logo" or "line_qr" when present and intact.
std::optional<BrandImage> load_brand_image(const std::string& database_path, std::string_view kind);

}  // namespace veko::web::assets
