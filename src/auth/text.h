// Small text rules shared by the sign-in code: Unicode white-space trimming,
// character counts and ASCII case folding. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veko::auth {

// Drops leading and trailing Unicode white space (UTF-8).
std::string_view trim_unicode(std::string_view s);

// Number of Unicode scalar values in UTF-8 text.
std::size_t utf8_length(std::string_view s);

std::string ascii_lower(std::string_view s);

}  // namespace veko::auth

namespace veko::auth {


}  // namespace veko::auth
