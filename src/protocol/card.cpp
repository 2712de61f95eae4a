/*
 * Turns a typed card number into a 32-bit tag with the site code in the high 16 bits and the card
 * number in the low 16. The text is folded to ASCII and trimmed, then takes one of three routes:
 * two numbers around a separator, a plain decimal tag when ABA is allowed, or ten digits split
 * five and five. A separator wins over the ABA setting. The routes meet in finish, which refuses
 * the two reserved tags and adds the canonical text.
 */
#include "protocol/card.h"

#include <vector>

#include "protocol/events.h"

namespace veko::protocol {
namespace {

// Folds the fullwidth and dash variants people type into ASCII.
std::string normalise(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0xE0 && i + 2 < in.size()) {
      const std::uint32_t cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(in[i + 1]) & 0x3F) << 6) |
                               (static_cast<unsigned char>(in[i + 2]) & 0x3F);
      // 0 means no replacement, and the bytes are copied through unchanged.
      char repl = 0;
      if (cp == 0x2013 || cp == 0x2014 || cp == 0xFF0D) repl = '-';
      else if (cp == 0x3000) repl = ' ';
      else if (cp == 0xFF0C) repl = ',';
      else if (cp == 0xFF1A) repl = ':';
      else if (cp >= 0xFF10 && cp <= 0xFF19) repl = static_cast<char>('0' + (cp - 0xFF10));
      if (repl) {
        out.push_back(repl);
        i += 3;
        continue;
      }
    }
    out.push_back(in[i]);
    ++i;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_sep(char c) { return c == ' ' || c == ',' || c == '-' || c == ':'; }
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
// Value of a digit run, saturating above `cap`.
std::uint64_t value_capped(std::string_view s, std::uint64_t cap) {
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v at or below `cap` before the next multiplication, so a
    // very long digit run cannot overflow.
    if (v > cap) return cap + 1;
  }
  return v;
}

Result<std::optional<CardNumber>> finish(std::uint64_t tag) {
  if (tag == 0 || tag == 0xFFFFFFFFull) return fail("卡號不可為 0:00000 或 65535:65535");
  auto t = static_cast<std::uint32_t>(tag);
  return CardNumber{t, card_site_code_text(t)};
}

}  // namespace

Result<std::optional<CardNumber>> parse_card_number(std::string_view raw, bool aba_allowed) {
  std::string s = normalise(raw);
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  std::string_view t(s.data() + b, e - b);
  // Blank input is a success without a card, distinct from an error.
  if (t.empty()) return std::optional<CardNumber>{};

  bool has_sep = false;
  for (char c : t) has_sep |= is_sep(c);
  if (has_sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i == t.size() || is_sep(t[i])) {
        // Empty runs between separators are dropped, so "12 : 345" still yields two pieces.
        if (i > start) pieces.push_back(t.substr(start, i - start));
        start = i + 1;
      }
    }
    if (pieces.size() != 2 || !all_digits(pieces[0]) || !all_digits(pieces[1]) ||
        value_capped(pieces[0], 65535) > 65535 || value_capped(pieces[1], 65535) > 65535)
      return fail("場碼與卡號各須為 0～65535 的數字");
    // "12:345" becomes 12 * 65536 + 345 = 786777.
    return finish(value_capped(pieces[0], 65535) * 65536 + value_capped(pieces[1], 65535));
  }
  if (!all_digits(t)) return fail("卡號只能輸入數字");
  if (aba_allowed) {
    // The upper limit stops one short of 0xFFFFFFFF, so neither reserved tag gets past this check.
    const std::uint64_t v = value_capped(t, 4294967294ull);
    if (v < 1 || v > 4294967294ull) return fail("ABA 卡號（32bits）須為 1～4294967294 的數字");
    return finish(v);
  }
  if (t.size() != 10)
    return fail("卡號請輸入「場碼:卡號」，或連打 10 碼（前 5 碼場碼、後 5 碼卡號）");
  // "0001200345" gives site 12 and card 345. Five digits cannot exceed the cap of 99999, so both
  // values are exact.
  const auto site = value_capped(t.substr(0, 5), 99999), card = value_capped(t.substr(5), 99999);
  if (site > 65535 || card > 65535)
    return fail(
        "前 5 碼場碼與後 5 碼卡號都不可超過 65535（這張若是 ABA 10 碼卡號，請改用「場碼:卡號」輸入）");
  return finish(site * 65536 + card);
}

}  // namespace veko::protocol
