// Base64 for files handed to and from the browser inside JSON: the standard
// encoder (padded, no line breaks) and a tolerant decoder (both alphabets,
// padding and white space anywhere).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko {

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

std::string base64_encode(std::string_view bytes);

}  // namespace veko
