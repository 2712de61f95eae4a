// Base64 for files handed to and from the browser inside JSON: the standard
// encoder (padded, no line breaks) and a tolerant decoder (both alphabets,
// padding and white space anywhere); and the strict URL-safe form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko {

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

std::string base64_encode(std::string_view bytes);

// RFC 4648 section 5 without padding (web push keys and tokens). The decoder is
// strict about the alphabet but takes up to two trailing "=".
std::string base64url_encode(std::string_view bytes);
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace veko
