// The dealer brand's two pictures ("logo", "line_qr"), kept as "brand-{kind}.img"
// beside cloud.json, and the recognised picture types.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veko::branch {

inline constexpr std::string_view kBrandImageKinds[] = {"logo", "line_qr"};

std::string brand_image_path(const std::string& database_path, std::string_view kind);

// "image/png", "image/jpeg" or "image/webp" by the first bytes; none otherwise.
std::optional<std::string_view> brand_image_type(std::string_view bytes);

}  // namespace veko::branch
