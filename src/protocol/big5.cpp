/*
 * Converts text between UTF-8 and Big5 through one index that maps a pointer (a row of 157 trail
 * positions for each lead byte) to a code point. Encoding reads the UTF-8 one code point at a
 * time, looks each non-ASCII one up in a reverse table built on first use, and leaves characters
 * without an entry to a callback that the two public encoders supply. Decoding first checks for a
 * byte-order mark, which may send the bytes to the UTF-8 or UTF-16 reader instead, and otherwise
 * pairs lead and trail bytes. Malformed input does not stop either direction; it turns into U+FFFD
 * and reading goes on.
 */
#include "protocol/big5.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text_units.h"

namespace veko::protocol {
namespace {

#include "protocol/big5_index.inc"

// This is 5024. Lower pointers belong to lead bytes 0x81 to 0xA0, which decode_big5 accepts but
// the encoders do not write.
constexpr std::size_t kFirstEncodablePointer = (0xA1 - 0x81) * 157;

// (code point, pointer), sorted; the pointer the encoder must use for each code point.
const std::vector<std::pair<std::uint32_t, std::uint16_t>>& encoder_table() {
  static const auto table = [] {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> t;
    for (std::size_t p = kFirstEncodablePointer; p < kBig5IndexSize; ++p)
      if (kBig5Index[p]) t.emplace_back(kBig5Index[p], static_cast<std::uint16_t>(p));
    // The sort must be stable: pointers of equal code points then stay in ascending order, which
    // the first-or-last choice below relies on.
    std::stable_sort(t.begin(), t.end(), [](auto& a, auto& b) { return a.first < b.first; });
    // Keep the first pointer of each code point, except these six keep the last.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::uint32_t cp = t[i].first;
      const bool last = cp == 0x2550 || cp == 0x255E || cp == 0x2561 || cp == 0x256A || cp == 0x5341 || cp == 0x5345;
      if (!out.empty() && out.back().first == cp) {
        if (last) out.back().second = t[i].second;
        continue;
      }
      out.push_back(t[i]);
    }
    return out;
  }();
  return table;
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Next code point of UTF-8 text; malformed sequences give U+FFFD and advance one byte.
std::uint32_t next_utf8(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // n is the number of continuation bytes the lead byte announces, or -1 when the byte cannot
  // start a sequence.
  int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
    if (n == 0) return s[i++];
    ++i;
    return kReplacement;
  }
  // The mask keeps the lead byte's payload: 5, 4 or 3 bits for n = 1, 2 or 3. E4 B8 AD starts with
  // 4 and grows to 0x138, then 0x4E2D.
  std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point allowed for each length. C0 80 would decode to 0, below 0x80, so this
  // overlong form is refused, as are surrogates.
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += n + 1;
  return cp;
}

std::string decode_utf8(ByteView b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  std::string out;
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_utf8(s, i));
  return out;
}

std::string decode_utf16(ByteView b, bool little) {
  std::string out;
  // A high surrogate waiting for its partner; 0 means none is waiting.
  std::uint32_t high = 0;
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    const std::uint32_t u = little ? (b[i] | (b[i + 1] << 8)) : ((b[i] << 8) | b[i + 1]);
    if (high) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
        high = 0;
        continue;
      }
      // The waiting surrogate had no partner. It costs one U+FFFD, and the current unit is then
      // handled on its own.
      append_utf8(out, kReplacement);
      high = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) high = u;
    else if (u >= 0xDC00 && u <= 0xDFFF) append_utf8(out, kReplacement);
    else append_utf8(out, u);
  }
  // A surrogate left waiting or an odd last byte gives one U+FFFD, even when both occur.
  if (high || i < b.size()) append_utf8(out, kReplacement);
  return out;
}

// Big5 bytes of UTF-8 text; `missing` writes a character Big5 lacks.
template <class Missing>
Bytes encode_big5_with(std::string_view utf8, Missing&& missing) {
  const auto& table = encoder_table();
  Bytes out;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::uint32_t cp = next_utf8(utf8, i);
    if (cp < 0x80) {
      out.push_back(static_cast<std::uint8_t>(cp));
      continue;
    }
    auto it = std::lower_bound(table.begin(), table.end(), cp, [](auto& e, std::uint32_t v) { return e.first < v; });
    if (it == table.end() || it->first != cp) {
      missing(out, cp);
      continue;
    }
    // Pointer 5024 is row 32, position 0, hence A1 40. Positions 0 to 62 map to trail bytes 0x40
    // to 0x7E, and 63 to 156 to 0xA1 to 0xFE.
    const unsigned lead = it->second / 157 + 0x81;
    const unsigned trail = it->second % 157;
    out.push_back(static_cast<std::uint8_t>(lead));
    out.push_back(static_cast<std::uint8_t>(trail + (trail < 0x3F ? 0x40 : 0x62)));
  }
  return out;
}

}  // namespace

Bytes encode_big5(std::string_view utf8) {
  return encode_big5_with(utf8, [](Bytes& out, std::uint32_t cp) {
    const std::string ref = fmt::format("&#{};", cp);
    out.insert(out.end(), ref.begin(), ref.end());
  });
}

// `replaced` is added to and not reset, so one counter can run over several calls; the caller sets
// its start value.
Bytes encode_big5_replacing(std::string_view utf8, std::size_t& replaced) {
  return encode_big5_with(utf8, [&](Bytes& out, std::uint32_t) {
    out.push_back('?');
    ++replaced;
  });
}

std::string decode_big5(ByteView b) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return decode_utf8(b.subspan(3));
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return decode_utf16(b.subspan(2), true);
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return decode_utf16(b.subspan(2), false);
  std::string out;
  // 0 means no lead byte is pending, which is unambiguous because lead bytes start at 0x81.
  unsigned lead = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned byte = b[i];
    if (lead) {
      const unsigned l = lead;
      lead = 0;
      const unsigned offset = byte < 0x7F ? 0x40 : 0x62;
      if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xFE)) {
        const unsigned p = (l - 0x81) * 157 + (byte - offset);
        // These four pointers stand for a letter plus a combining mark, which a single index entry
        // cannot hold. Bytes 88 62 give 7 * 157 + 34 = 1133. Each `continue` moves the outer loop
        // to the next byte.
        switch (p) {
          case 1133: append_utf8(out, 0xCA); append_utf8(out, 0x304); continue;
          case 1135: append_utf8(out, 0xCA); append_utf8(out, 0x30C); continue;
          case 1164: append_utf8(out, 0xEA); append_utf8(out, 0x304); continue;
          case 1166: append_utf8(out, 0xEA); append_utf8(out, 0x30C); continue;
          default: break;
        }
        if (p < kBig5IndexSize && kBig5Index[p]) {
          append_utf8(out, kBig5Index[p]);
          continue;
        }
      }
      // Reached for a trail byte out of range or an empty index entry. A trail byte of 0x80 or
      // above is consumed along with its lead.
      append_utf8(out, kReplacement);
      if (byte < 0x80) --i;  // an ASCII byte is read again on its own
      continue;
    }
    if (byte < 0x80) out.push_back(static_cast<char>(byte));
    else if (byte >= 0x81 && byte <= 0xFE) lead = byte;
    else append_utf8(out, kReplacement);
  }
  if (lead) append_utf8(out, kReplacement);
  return out;
}

}  // namespace veko::protocol
