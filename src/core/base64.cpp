/*
 * Packs bytes into 24-bit groups to write Base64, and rebuilds those groups from 6-bit values to
 * read it. The URL-safe pair rests on the standard pair: encoding rewrites the finished standard
 * text, while decoding checks alphabet and length first and then hands over to the tolerant
 * decoder, which knows both alphabets.
 */
#include "core/base64.h"

namespace veko {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char stops a byte of 0x80 or more from being sign-extended into its
  // neighbours' bits where char is signed.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes remain: "M" (0x4D) gives indexes 19 and 16, so "TQ==".
  if (const std::size_t rest = bytes.size() - i) {
    const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> sextets;
  sextets.reserve(text.size());
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return fail("檔案內容編碼無效");
    sextets.push_back(static_cast<std::uint8_t>(v));
  }
  // A single left-over character carries 6 bits, too few for a byte.
  if (sextets.size() % 4 == 1) return fail("檔案內容編碼無效");
  std::vector<std::uint8_t> out;
  out.reserve(sextets.size() * 3 / 4);
  for (std::size_t i = 0; i < sextets.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, sextets.size() - i);
    std::uint32_t acc = 0;
    // Absent values count as zero, which keeps the shifts below the same for short groups: "TQ"
    // gives 0x4D0000, of which only the top byte is stored.
    for (std::size_t k = 0; k < 4; ++k) acc = (acc << 6) | (k < n ? sextets[i + k] : 0);
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (n > 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (n > 3) out.push_back(static_cast<std::uint8_t>(acc));
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // A third "=" stays in the text and fails the alphabet check.
  for (int i = 0; i < 2 && text.ends_with('='); ++i) text.remove_suffix(1);
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return fail("Base64url 包含無效字元");
  }
  if (text.size() % 4 == 1) return fail("Base64url 格式無效");
  return decode_base64(text);
}

}  // namespace veko
