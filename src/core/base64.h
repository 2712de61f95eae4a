// A tolerant Base64 decoder for uploaded and relayed file contents: both
// alphabets, padding and white space anywhere.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko {

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace veko
