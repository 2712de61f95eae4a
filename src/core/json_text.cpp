/*
 * Builds JSON string literals by copying stretches of plain bytes and escaping the rest;
 * json_string is append_json_string on a fresh buffer.
 */
#include "core/json_text.h"

namespace veko {

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string(out, s);
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs that need no escape are appended whole.
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    const auto u = static_cast<unsigned char>(c);
    // The unsigned comparison lets UTF-8 bytes of 0x80 and above through unchanged.
    if (u >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 15];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

}  // namespace veko
