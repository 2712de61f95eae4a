/*
 * Splits CSV text into rows of cells in one pass over the bytes, with a single flag for being
 * inside quotes. Commas and row ends count only outside quotes, and a doubled quote inside them
 * stands for one. The trimming helpers recognise Unicode spaces by their UTF-8 bytes; parsing uses
 * them only to find blank rows and does not trim the cells.
 */
#include "people_import/csv.h"

namespace veko::people_import {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Length of the white-space character at the start of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  // At most one sequence can match, so the sum is that sequence's length or 0.
  if (auto n = is("\xC2\x85") + is("\xC2\xA0") + is("\xE1\x9A\x80") + is("\xE2\x80\xA8") + is("\xE2\x80\xA9") +
               is("\xE2\x80\xAF") + is("\xE2\x81\x9F") + is("\xE3\x80\x80"))
    return n;
  // U+2000 .. U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  // The match must span the whole suffix: U+3000 takes three bytes, so it is found at n = 3.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

bool blank_row(const CsvRow& row) {
  for (const auto& cell : row)
    if (!trim_unicode_space(cell).empty()) return false;
  return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

Result<std::vector<CsvRow>> parse_csv_text(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string cell;
  bool quoted = false;
  auto end_cell = [&] { row.push_back(std::move(cell)); cell.clear(); };
  auto end_row = [&] { end_cell(); rows.push_back(std::move(row)); row.clear(); };
  // Bytes suffice: every byte of a multi-byte UTF-8 character is 0x80 or above.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    switch (c) {
      case ',': end_cell(); break;
      case '\n': end_row(); break;
      case '\r':
        end_row();
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      case '"':
        // A quote opens quoting only while the cell is empty; in a"b it is kept as an ordinary
        // character.
        if (cell.empty()) quoted = true;
        else cell += c;
        break;
      default: cell += c;
    }
  }
  if (quoted) return fail("CSV 引號未成對，請修正檔案後再匯入");
  // Adds a last row that has no line end; text ending in a line end gets no extra row.
  if (!cell.empty() || !row.empty()) end_row();
  while (!rows.empty() && blank_row(rows.back())) rows.pop_back();
  // Checked after trailing blank rows are dropped, so they do not count towards the limit.
  if (rows.size() > kCsvRowLimit) return fail("單次最多匯入 50,000 位人員");
  return rows;
}

}  // namespace veko::people_import
