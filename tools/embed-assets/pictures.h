// The artwork the server embeds, drawn here so no binary file lives in the
// repository: the app icons (PNG) and the four scenario pictures (lossless WebP).
#pragma once

#include <string>

namespace veko::embed {

enum class IconStyle { rounded_rgba, full_rgb };

// A square PNG of `size` pixels with the brand mark.
std::string brand_icon_png(int size, IconStyle style);

// 320×200 two-colour lossless WebP pictures, one per usage scenario.
std::string scenario_webp(std::string_view scenario);

}  // namespace veko::embed
