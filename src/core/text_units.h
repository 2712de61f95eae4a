// Counting and trimming text the way the user sees it: lengths in Unicode
// scalar values (not bytes) and white space trimmed at both ends.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veko {

// ASCII white space (space, tab, line feed, vertical tab, form feed, return).
std::string_view trim_space(std::string_view s);

// A copy with the ASCII letters A-Z lowered; other bytes kept.
std::string ascii_lower(std::string_view s);

// The number of characters of UTF-8 text.
std::size_t utf8_chars(std::string_view s);

// The first `n` characters of UTF-8 text.
std::string utf8_prefix(std::string_view s, std::size_t n);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// Text for HTML content or a quoted attribute: & < > " ' as references.
std::string html_escape(std::string_view s);

// Bytes as UTF-8 text: each invalid or truncated sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The bytes are well-formed UTF-8 (what utf8_lossy leaves unchanged).
bool utf8_valid(std::string_view bytes);

}  // namespace veko
