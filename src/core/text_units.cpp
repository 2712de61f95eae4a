/*
 * Byte-level text helpers: trimming, lowering, counting and cutting UTF-8, encoding code points,
 * and escaping HTML. Counting and cutting look only at which bytes start a character and do not
 * validate. utf8_lossy and utf8_valid do validate, both through utf8_sequence, so they agree on
 * what is well-formed.
 */
#include "core/text_units.h"

namespace veko {
namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Continuation bytes look like 10xxxxxx; any other byte counts as a start, even one that is never
// valid in UTF-8, such as 0xFF.
bool starts_char(unsigned char c) { return (c & 0xC0) != 0x80; }

}  // namespace

// The result points into the caller's buffer and must not outlive it.
std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += starts_char(c) ? 1 : 0;
  return n;
}

std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if (!starts_char(static_cast<unsigned char>(s[i]))) continue;
    // Stops at the start of the character after the n-th, so the continuation bytes of the n-th
    // are kept: "é!" with n = 1 counts at byte 0, passes byte 1 and breaks at i = 2.
    if (count == n) break;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Expects a scalar value up to 0x10FFFF; surrogates and larger numbers are not rejected here.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The shift binds tighter than the |: cp 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The length of the well-formed sequence at in[i], or 0.
std::size_t utf8_sequence(std::string_view in, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  const unsigned char b = byte(i);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // 0xC0 and 0xC1 could only start overlong forms. The bounds test must come before the reads of
  // later bytes, which all depend on ok.
  bool ok = len > 0 && i + len <= in.size() && (len == 1 || b >= 0xC2) && b <= 0xF4;
  for (std::size_t k = 1; ok && k < len; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
  if (ok && len == 3) {
    const unsigned char n = byte(i + 1);
    ok = !(b == 0xE0 && n < 0xA0) && !(b == 0xED && n >= 0xA0);  // overlong, surrogate
  }
  if (ok && len == 4) {
    const unsigned char n = byte(i + 1);
    ok = !(b == 0xF0 && n < 0x90) && !(b == 0xF4 && n >= 0x90);  // overlong, above U+10FFFF
  }
  return ok ? len : 0;
}

}  // namespace

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (const std::size_t len = utf8_sequence(in, i)) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a bad byte survives; a
      // three-byte character cut to two bytes yields two replacement characters.
      ++i;
    }
  }
  return out;
}

bool utf8_valid(std::string_view in) {
  for (std::size_t i = 0; i < in.size();) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(in, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace veko
