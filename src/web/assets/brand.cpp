#include "web/assets/brand.h"

namespace veko::web::assets {

// The brand data comes with cloud registration, which keeps it beside the database;
// until it exists every text is empty and no picture is stored.
std::string brand_json(const std::string&) {
  return R"({"ok":true,"name":"","phone":"","email":"","line":"","logo":false,"line_qr":false,"v":""})";
}

std::optional<BrandImage> load_brand_image(const std::string&, std::string_view kind) {
  if (kind != "logo" && kind != "line_qr") return std::nullopt;
  return std::nullopt;  // no picture is stored before registration
}

}  // namespace veko::web::assets
