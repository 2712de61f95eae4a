/*
 * Orders text for people lists and room lists, and hands two of the orders to SQLite as
 * collations. The string comparisons walk both inputs from the front, decode one character at a
 * time with next_char and stop at the first difference. compare_strokes ranks characters through
 * stroke_key, which looks them up in a table built on first use and only read afterwards.
 * compare_room_entries puts list positions first and falls back on natural_compare for floors and
 * rooms that are not listed.
 */
#include "db/collations.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace veko::db {
namespace {

constexpr char32_t kFirst = 0x3400;
constexpr char32_t kLast = 0x33479;
constexpr char32_t kReplacement = 0xFFFD;

struct Segment {
  char32_t first;
  std::string_view counts;  // one character per code point: 0x20 + count
};

constexpr Segment kSegments[] = {
#include "db/data/strokes.inc"
};

using StrokeTable = std::array<std::uint8_t, kLast - kFirst + 1>;

// Built by the first caller; the language makes initialisation of a function-local static
// thread-safe. The array has 196,730 one-byte entries, so it lives on the heap instead of passing
// over the stack.
const StrokeTable& stroke_table() {
  static const std::unique_ptr<StrokeTable> table = [] {
    auto t = std::make_unique<StrokeTable>();
    t->fill(0);
    for (const auto& s : kSegments) {
      // A '%' (0x25) stores 5 and a space stores 0, which stroke_key reads as no recorded count.
      // The index is not checked, so a segment must lie within kFirst..kLast.
      for (std::size_t i = 0; i < s.counts.size(); ++i)
        (*t)[s.first - kFirst + i] = static_cast<std::uint8_t>(s.counts[i] - 0x20);
    }
    return t;
  }();
  return *table;
}

// Decodes one UTF-8 character at `pos`, advancing it; malformed input gives U+FFFD
// and consumes one byte.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t c = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0)
    len = 2, c = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0)
    len = 3, c = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0)
    len = 4, c = b0 & 0x07, min = 0x10000;
  // A zero length means a stray continuation byte or a lead byte of 0xF8 and above; the second
  // test catches a sequence cut off by the end of the text.
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return kReplacement;
  }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80, so it yields U+FFFD for each of
  // its two bytes.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int sign(int v) {
  return (v > 0) - (v < 0);
}

}  // namespace

std::pair<int, char32_t> stroke_key(char32_t c) {
  if (c >= kFirst && c <= kLast) {
    const std::uint8_t n = stroke_table()[c - kFirst];
    if (n != 0) return {n, c};
  }
  // 255 is the largest value a table byte can hold, so uncounted characters do not sort before
  // counted ones; among themselves they follow code point order.
  return {255, c};
}

int compare_strokes(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    if (i >= a.size()) return j >= b.size() ? 0 : -1;
    if (j >= b.size()) return 1;
    const auto ka = stroke_key(next_char(a, i));
    const auto kb = stroke_key(next_char(b, j));
    if (ka != kb) return ka < kb ? -1 : 1;
  }
}

int natural_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    if (i >= a.size() || j >= b.size()) return (i >= a.size() ? 0 : 1) - (j >= b.size() ? 0 : 1);
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      // Leading zeros are skipped, so "007" equals "7". After that the longer run is the larger
      // number ("10" beats "9"), and runs of equal length compare as text. No run is converted to
      // an integer, so its length cannot overflow anything.
      std::size_t si = i, sj = j;
      while (si < ei && a[si] == '0') ++si;
      while (sj < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      if (int c = a.compare(si, ei - si, b, sj, ej - sj); c != 0) return sign(c);
      i = ei, j = ej;
      continue;
    }
    char32_t ca = next_char(a, i), cb = next_char(b, j);
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

namespace {

// Position in `order`, or nullopt when not listed.
std::optional<std::size_t> position(const std::vector<std::string>& order,
                                    const std::string& item) {
  const auto it = std::find(order.begin(), order.end(), item);
  if (it == order.end()) return std::nullopt;
  return static_cast<std::size_t>(it - order.begin());
}

// Listed before unlisted, listed by position; 0 when both are unlisted.
int compare_listed(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (a && b) return *a == *b ? 0 : (*a < *b ? -1 : 1);
  if (a || b) return a ? -1 : 1;
  return 0;
}

constexpr std::string_view kNoFloor = "未分樓層";

}  // namespace

int compare_room_entries(const RoomEntry& a, const RoomEntry& b,
                         const std::vector<std::string>& floor_order,
                         const std::vector<std::string>& room_order) {
  const auto fa = position(floor_order, a.floor), fb = position(floor_order, b.floor);
  if (int c = compare_listed(fa, fb); c != 0) return c;
  if (!fa && !fb) {
    if ((a.floor == kNoFloor) != (b.floor == kNoFloor)) return a.floor == kNoFloor ? 1 : -1;
    if (int c = sign(natural_compare(a.floor, b.floor)); c != 0) return c;
  }
  const auto ka = position(room_order, a.key), kb = position(room_order, b.key);
  if (int c = compare_listed(ka, kb); c != 0) return c;
  // Here both keys hold the same list position, so they are the same key and the room text is not
  // consulted.
  if (ka || kb) return 0;
  if (int c = sign(natural_compare(a.room, b.room)); c != 0) return c;
  return sign(a.key.compare(b.key));
}

namespace {

// SQLite passes byte lengths and the text need not be null-terminated, so the views are built from
// those lengths.
int strokes_collation(void*, int na, const void* a, int nb, const void* b) {
  return compare_strokes({static_cast<const char*>(a), static_cast<std::size_t>(na)},
                         {static_cast<const char*>(b), static_cast<std::size_t>(nb)});
}

int natural_collation(void*, int na, const void* a, int nb, const void* b) {
  return natural_compare({static_cast<const char*>(a), static_cast<std::size_t>(na)},
                         {static_cast<const char*>(b), static_cast<std::size_t>(nb)});
}

}  // namespace

// SQLite keeps collations per connection, so each connection whose queries name them needs this
// call.
Result<void> register_people_collations(Connection& conn) {
  int rc = sqlite3_create_collation_v2(conn.raw(), "people_strokes", SQLITE_UTF8, nullptr,
                                       strokes_collation, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_collation_v2(conn.raw(), "people_natural", SQLITE_UTF8, nullptr,
                                     natural_collation, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn.raw(), rc));
  return {};
}

}  // namespace veko::db
