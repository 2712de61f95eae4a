/*
 * Turns raw request text into values the handlers can use. Query and form text is split first,
 * then percent-decoded, then repaired to valid UTF-8, so whatever parse_query returns is valid
 * UTF-8. One strict decoder, utf8_sequence, underlies the validity check, the repair and the
 * control character test. The header tests walk comma-separated lists in place through string
 * views. Malformed input raises no error of its own: it is replaced, skipped or answered with a
 * default.
 */
#include "web/http/text.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace veko::web {

// The view points into the map, so it lasts only as long as that entry. Names are matched exactly,
// so pass lower case.
std::string_view header_value(const Headers& headers, std::string_view lower_name) {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // Text of nothing but whitespace ends here; the subtraction below needs a real start position.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Changes ASCII letters only, whatever the locale, so bytes of multi-byte UTF-8 characters pass
// unchanged.
static char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t v;
  char32_t min;
  // The lead byte fixes the length, the payload bits and the smallest value that needs this
  // length. 0x80 to 0xC1 cannot start a valid sequence, nor can anything above 0xF4.
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this keeps the loop below inside the
  // view.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E4 B8 96 gives 4, then 0x138, then 0x4E16.
    v = (v << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values past the
  // Unicode range.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp) *cp = v;
  return len;
}

// Length of the longest prefix of an invalid sequence that counts as one error.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  // Starts at 1, so callers always move forward, even on a stray byte.
  std::size_t n = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The length the lead byte announces caps the run: E2 82 followed by "A" counts as one error of
  // two bytes, and "A" is kept.
  std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
  while (n < want && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_run(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(s, i, &cp);
    if (n == 0) {
      // An invalid byte is judged by its own value, so a lone 0x85 counts as a control character.
      // Valid sequences are judged by code point: the 0x96 inside E4 B8 96 does not count.
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += n;
  }
  return false;
}

static constexpr char kHex[] = "0123456789abcdef";

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Unsigned, because where char is signed, bytes from 0x80 up would be negative and pass the
    // test for values under 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      bytes += hi >= 0 && lo >= 0 ? static_cast<char>(hi * 16 + lo) : '%';
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Repaired only after all bytes are joined, since one character may span several escapes:
  // %E4%B8%96 is a single character.
  return utf8_lossy(bytes);
}

QueryMap parse_query(std::string_view s) {
  QueryMap out;
  while (true) {
    const auto amp = s.find('&');
    // Splitting comes before decoding, so %26 and %3D stay part of a name or value. Pieces without
    // "=" are skipped, and of "a=1&a=2" the last value, "2", remains.
    const std::string_view piece = s.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos)
      out.insert_or_assign(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

std::string request_param(std::string_view body, std::string_view name) {
  // With exceptions turned off, a body that is not JSON yields a discarded value, which is not an
  // object, and the form reading below takes over.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    auto it = json.find(name);
    if (it != json.end() && it->is_string()) return it->get<std::string>();
  }
  auto form = parse_query(body);
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

std::string safe_return_path(std::string_view query) {
  auto q = parse_query(query);
  auto it = q.find("return");
  if (it == q.end()) return "/";
  const std::string& v = it->second;
  // The value is already decoded, so %2F%2Fhost is tested as "//host". Browsers read two leading
  // slashes as another host and treat a backslash like a slash, so these fall back to "/".
  if (!v.starts_with("/") || v.starts_with("//") || v.find('\\') != std::string::npos ||
      has_control_character(v))
    return "/";
  return v;
}

bool if_none_match_hits(std::string_view header, std::string_view etag) {
  while (true) {
    const auto comma = header.find(',');
    const std::string_view item = trim(header.substr(0, comma));
    if (item == "*" || item == etag) return true;
    // The weak mark is ignored in the header's entries: W/"b" matches the etag "b", quotes
    // included.
    if (item.starts_with("W/") && trim(item.substr(2)) == etag) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

bool accepts_gzip(const Headers& headers) {
  auto it = headers.find("accept-encoding");
  if (it == headers.end()) return false;
  std::string_view v = it->second;
  while (true) {
    const auto comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    const auto semi = item.find(';');
    // Only an explicit gzip entry counts; "*" does not.
    if (iequals(trim(item.substr(0, semi)), "gzip")) {
      bool refused = false;
      std::string_view params = item.substr(semi == std::string_view::npos ? item.size() : semi + 1);
      while (semi != std::string_view::npos) {
        const auto next = params.find(';');
        const std::string_view p = trim(params.substr(0, next));
        if (p.starts_with("q=") || p.starts_with("Q=")) {
          const std::string_view w = trim(p.substr(2));
          // Weight zero means refused: "gzip;q=0" does not count, while "gzip;q=0.5" does. After a
          // refusal the search goes on with the next entry.
          if (w == "0" || w == "0.0" || w == "0.00" || w == "0.000") refused = true;
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
      }
      if (!refused) return true;
    }
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

// Without "?" find gives npos and the whole target is returned. Both views point into the caller's
// text.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace veko::web
