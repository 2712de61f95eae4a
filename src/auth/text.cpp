/*
 * Trims Unicode white space from both ends of UTF-8 text, counts its characters and folds ASCII
 * case. Trimming decodes one scalar at a time, forwards from the front and then backwards from the
 * end, and returns a view into the caller's bytes, so that text must outlive the result.
 */
#include "auth/text.h"

#include <cstdint>

namespace veko::auth {
namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the scalar starting at s[i]; returns its length (1 for a stray byte).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 1;
  // A sequence cut off by the end of the text counts as one stray byte, which keeps the loop below
  // inside the view.
  if (i + n > s.size()) n = 1;
  // The mask strips the length bits of the lead byte: E3 80 80 starts as 3 and becomes 0x3000, the
  // ideographic space.
  out = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k)
    out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Start of the scalar that ends just before position `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::uint32_t c = 0;
    std::size_t n = decode_at(s, begin, c);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  // Stopping at begin keeps text made up only of white space from being trimmed twice.
  while (end > begin) {
    std::size_t start = previous_start(s, end);
    std::uint32_t c = 0;
    decode_at(s, start, c);
    if (!is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace veko::auth
