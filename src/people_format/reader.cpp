/*
 * Reads a people file in the configured layout and rewrites it as CSV with fixed key names for the
 * import. Spreadsheets, text files and CSV are first brought to the same form, rows of cells; the
 * first row then decides which letters apply and whether it is a header. A non-text file without a
 * recognised header is passed on as plain CSV instead of being converted. During conversion,
 * doubtful fields are dropped with a warning, while a layout mismatch or unreadable address
 * rejects the whole file.
 */
#include "people_format/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "clock/datetime.h"
#include "core/text_units.h"
#include "people_format/format.h"
#include "people_import/csv.h"
#include "punch_export/render.h"
#include "xlsx/xlsx_reader.h"

namespace veko::people_format {
namespace {

using Row = std::vector<std::string>;

// The order is fixed by position: access[0] to access[8] in read_people_text_file are filled by
// index against this list.
constexpr const char* kAccessKeys[] = {"policy_mode",      "policy_group",     "policy_zone",
                                       "policy_patrol",    "policy_fp_only",   "policy_card_only",
                                       "policy_apb",       "policy_expire",    "policy_expire_enable"};
// The order must match the initialiser of values in read_people_text_file, because header and
// cells are joined only by position.
constexpr const char* kPersonKeys[] = {"user_no",    "name",        "emp_id",  "alias",   "card",   "pin",
                                       "department", "car_no",      "roveva_level", "valid_from", "national_id",
                                       "address",    "phone",       "phone2",  "birthday", "department2_name",
                                       "attendance_group_name"};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool blank(std::string_view s) { return people_import::trim_unicode_space(s).empty(); }

bool all_blank(const Row& row) {
  return std::all_of(row.begin(), row.end(), [](const std::string& c) { return blank(c); });
}

// Byte offsets at which each UTF-8 character starts, plus the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> at;
  // Bytes of the form 10xxxxxx continue a character, so they start none. A text of n characters
  // yields n + 1 offsets.
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
  at.push_back(s.size());
  return at;
}

// The character at `position` (0-based), or empty.
std::string_view char_at(std::string_view s, std::size_t position) {
  const auto at = char_starts(s);
  // The last offset is the end of the text, not a character, hence the + 1.
  if (position + 1 >= at.size()) return {};
  return s.substr(at[position], at[position + 1] - at[position]);
}

std::string csv_line(const Row& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += quote_csv_cell(cells[i]);
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// Unpacks the workbook, finds its first sheet and passes the rows through CSV text, so that
// spreadsheets and CSV files come out of the same parser.
Result<std::vector<Row>> spreadsheet_rows(std::string_view bytes) {
  VEKO_TRY_ASSIGN(auto parts, xlsx::open_xlsx(bytes, xlsx::xlsx_keep_part));
  std::vector<std::string> shared;
  if (const auto s = xlsx::find_part(parts, "xl/sharedStrings.xml"))
    shared = xlsx::parse_shared_strings(xlsx::xlsx_strip_element_prefixes(xlsx::utf8_lossy(*s)));
  std::optional<std::string> sheet = xlsx::first_sheet_part(parts);
  if (!sheet) {
    // A workbook that names no sheet: the lowest-numbered worksheet entry.
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (const auto& p : parts) {
      std::string_view n = p.name;
      if (!n.starts_with("xl/worksheets/sheet")) continue;
      // 19 is the length of "xl/worksheets/sheet", which leaves "2.xml" and then "2".
      n.remove_prefix(19);
      if (n.ends_with(".xml")) n.remove_suffix(4);
      std::uint32_t number = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), number);
      // Comparing numbers puts sheet2 before sheet10, which a text comparison would not. A name
      // without a plain number gets the largest 32-bit value, so it is taken only when no
      // lower-numbered sheet exists.
      const std::uint64_t key =
          (ec == std::errc() && end == n.data() + n.size() && !n.empty()) ? number : 0xFFFFFFFFull;
      if (!sheet || key < best) {
        best = key;
        sheet = p.name;
      }
    }
  }
  const auto sheet_bytes = sheet ? xlsx::find_part(parts, *sheet) : std::nullopt;
  if (!sheet_bytes) return fail("Excel 檔案裡找不到工作表");
  std::string csv;
  VEKO_TRY(xlsx::parse_sheet_rows(xlsx::xlsx_strip_element_prefixes(xlsx::utf8_lossy(*sheet_bytes)), shared,
                                  xlsx::kXlsxPeopleRowLimit, xlsx::xlsx_rows_to_csv(csv)));
  return people_import::parse_csv_text(csv);
}

// Splits text into lines and cells, dropping blank lines. Tab, comma and semicolon files are split
// at each separator with no treatment of quotes. Space-separated files are cut at fixed character
// positions, because the cells themselves may contain spaces.
std::vector<Row> text_rows(std::string_view text, const PeopleIoFormat& f) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(at, lf - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!blank(line)) lines.emplace_back(line);
    at = lf + 1;
  }
  const char sep = separator_char(f.separator);
  std::vector<Row> rows;
  if (sep != ' ') {
    for (const auto& line : lines) {
      Row cells;
      std::size_t at = 0;
      for (;;) {
        const std::size_t s = line.find(sep, at);
        cells.push_back(line.substr(at, s == std::string::npos ? std::string::npos : s - at));
        if (s == std::string::npos) break;
        at = s + 1;
      }
      rows.push_back(std::move(cells));
    }
    return rows;
  }
  const auto letters = data_column_letters(f.order);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const std::string& line = lines[li];
    bool header = false;
    if (li == 0 && !letters.empty()) {
      const std::string_view t = trim_space(line);
      const std::string_view word = t.substr(0, t.find_first_of(" \t"));
      // Only the first line can be a header, and it is recognised by its first word alone. This
      // must be known before cutting, since header and data widths differ for some columns.
      header = lower_ascii(word) == lower_ascii(header_for_column(f.headers, letters[0]));
    }
    // Widths count characters, while substr needs bytes, so each position is translated through
    // these offsets. This keeps multi-byte names from shifting the columns behind them.
    const auto at = char_starts(line);
    const std::size_t chars = at.size() - 1;
    Row cells;
    std::size_t start = 0;
    for (std::size_t i = 0; i < letters.size(); ++i) {
      const auto* layout = column_spec(letters[i]);
      const std::size_t width = layout ? (header ? layout->header_width : layout->data_width) : 0;
      const std::size_t s = std::min(start, chars);
      // The last column takes the rest of the line, whatever its width. On a short line both ends
      // are clamped to the length, which gives empty cells.
      const std::size_t e = i + 1 == letters.size() ? chars : std::min(start + width, chars);
      cells.push_back(line.substr(at[s], at[std::max(s, e)] - at[s]));
      // The extra 1 is the space between columns. With the default order A starts at 0, B at 0 + 6
      // + 1 = 7 and C at 7 + 11 + 1 = 19.
      start += width + 1;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::string zero_pad3(std::int64_t v) { return fmt::format("{:03}", v); }

// The whole text must be a number: empty text, a leading "+", trailing characters and overflow all
// give nothing.
std::optional<std::int64_t> whole_number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Keeps the first kPeopleWarningCap messages and merely counts the rest, so a large bad file
// cannot produce an endless list.
struct Warnings {
  std::vector<std::string> kept;
  std::size_t dropped = 0;
  void push(std::string w) {
    if (kept.size() < kPeopleWarningCap) kept.push_back(std::move(w));
    else ++dropped;
  }
};

}  // namespace

// Wraps the cell in quotes and doubles the quotes inside it, so commas and line breaks survive.
// The text a"b becomes "a""b".
std::string quote_csv_cell(std::string_view cell) {
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string decode_people_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // If lossy decoding changes nothing, the bytes are already valid UTF-8. The content decides
  // here; the encoding in the format setting is not consulted.
  if (xlsx::utf8_lossy(bytes) == bytes) return std::string(bytes);
  return punch_export::decode_text_with_bom(bytes).text;
}

// A letter absent from the layout and a row too short to reach it both give an empty text, so
// callers cannot tell these from a blank cell.
std::string cell_for_letter(const std::vector<char>& letters, const Row& row, char letter) {
  const auto it = std::find(letters.begin(), letters.end(), letter);
  if (it == letters.end()) return {};
  const auto i = static_cast<std::size_t>(it - letters.begin());
  if (i >= row.size()) return {};
  return std::string(people_import::trim_unicode_space(row[i]));
}

// Reads the first eight characters as yyyymmdd and ignores what follows, so "20240315Y" gives
// "2024-03-15". Text that is too short, not numeric or not a calendar date gives an empty result,
// as does 20000101, which is treated as no date.
std::string parse_people_date(std::string_view cell) {
  const std::string_view t = people_import::trim_unicode_space(cell);
  if (t.size() < 8 || t.starts_with("20000101")) return {};
  const std::string_view d = t.substr(0, 8);
  if (!std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  const int y = std::stoi(std::string(d.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(d.substr(4, 2))));
  const unsigned day = static_cast<unsigned>(std::stoi(std::string(d.substr(6, 2))));
  if (!date_from_ymd(y, m, day)) return {};
  return fmt::format("{:04}-{:02}-{:02}", y, m, day);
}

// Answers "1" or an empty text, not "0", so a missing flag leaves the CSV cell blank.
std::string char_flag(std::string_view text, std::size_t position, char letter) {
  const auto c = char_at(text, position);
  return c.size() == 1 && c[0] == letter ? "1" : "";
}

Result<PeopleFileRead> read_people_text_file(db::Connection& conn, std::string_view file_name,
                                             std::string_view bytes, bool may_set_access) {
  const PeopleIoFormat f = load_people_io_format(conn);
  const std::string lower_name = lower_ascii(file_name);
  // The extension alone picks the reader, ignoring ASCII case; any name other than .xlsx or .txt
  // is read as CSV.
  const bool is_xlsx = lower_name.ends_with(".xlsx");
  const bool is_text = !is_xlsx && lower_name.ends_with(".txt");
  std::vector<Row> rows;
  if (is_xlsx) {
    VEKO_TRY_ASSIGN(rows, spreadsheet_rows(bytes));
  } else if (is_text) {
    rows = text_rows(decode_people_text(bytes), f);
  } else {
    VEKO_TRY_ASSIGN(rows, people_import::parse_csv_text(decode_people_text(bytes)));
  }
  if (rows.empty()) return fail("檔案沒有資料");

  const auto full = column_letters(f.order);
  const auto data = data_column_letters(f.order);
  std::vector<char> letters = data;
  if (full.size() != data.size()) {
    const std::size_t n = rows[0].size();
    // M columns may or may not be present in the file, and the first row's cell count decides.
    // With 18 cells of which two are M, there are 16 data columns: 18 or 17 cells select the full
    // order, 16 the data order. With a single M, 17 cells equals the data count, so the data order
    // stays.
    if (n == full.size() || (n + 1 == full.size() && n > data.size())) letters = full;
  }

  std::size_t matches = 0, nonblank = 0;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    if (blank(rows[0][i])) continue;
    ++nonblank;
    if (i < letters.size() && normalise_header_cell(rows[0][i]) ==
                                  normalise_header_cell(header_for_column(f.headers, letters[i])))
      ++matches;
  }
  const bool has_header =
      matches >= 1 && std::min<std::size_t>(std::max<std::size_t>(nonblank, 1), letters.size()) <= 2 * matches;

  PeopleFileRead out;
  // Text files skip this exit because their cells are identified by position, so they can be
  // converted without a header.
  if (!has_header && !is_text) {
    std::vector<std::string> lines;
    for (const auto& r : rows) lines.push_back(csv_line(r));
    out.csv_text = join_lines(lines);
    return out;
  }

  Warnings warnings;
  auto has = [&](char l) { return std::find(letters.begin(), letters.end(), l) != letters.end(); };
  // Mode, group and zone are taken together or not at all; a layout lacking any of the three
  // imports no access settings.
  const bool access_columns = has('W') && has('F') && has('G');
  const bool take_access = access_columns && may_set_access;
  std::vector<std::string> front;
  if (access_columns && !may_set_access) warnings.push("你的帳號沒有門禁權限，檔案中的管制模式、門組與時段不匯入。");
  char last_letter = 0;
  for (char l : letters)
    if (l != 'M') last_letter = l;

  std::vector<std::string> header_keys(std::begin(kPersonKeys), std::end(kPersonKeys));
  // The access columns depend on permission alone, not on take_access. The same condition adds the
  // cells to each row below, and the two must stay alike or the cells would no longer line up with
  // the header.
  if (may_set_access)
    for (const char* k : kAccessKeys) header_keys.emplace_back(k);
  std::vector<std::string> lines{fmt::format("{}", fmt::join(header_keys, ","))};

  std::size_t empty_slots = 0, out_of_range = 0, converted = 0;
  bool last_column_data = false;
  const std::size_t first_data = has_header ? 1 : 0;
  for (std::size_t ri = first_data; ri < rows.size(); ++ri) {
    Row& row = rows[ri];
    // The first data row is number 2, whether or not the file has a header.
    const std::size_t number = ri - first_data + 2;
    if (all_blank(row)) continue;
    // Spreadsheet programs store no trailing blank cells, so a short row there
    // says nothing about the layout.
    if (is_xlsx && row.size() < letters.size()) row.resize(letters.size());
    // One cell more or less than the layout is tolerated, so 17 letters accept 16 to 18 cells. A
    // larger difference suggests the wrong order or separator, and stopping prevents values from
    // landing in the wrong fields.
    if (row.size() + 1 < letters.size() || row.size() > letters.size() + 1)
      return fail(fmt::format("第 {} 列有 {} 欄，格式設定是 {} 欄；請確認「人員設定 → 匯出入格式」和檔案的排列順序、間隔符號相同",
                              number, row.size(), letters.size()));
    auto cell = [&](char l) { return cell_for_letter(letters, row, l); };
    const std::string card = cell('B');
    const std::string name = cell('C');
    // True for an empty card and for one made of zeros and colons, such as "00000:00000".
    const bool card_empty = card.find_first_not_of("0:") == std::string::npos;
    if (card_empty && name.empty()) {
      ++empty_slots;
      continue;
    }
    std::string user_no;
    if (const std::string a = cell('A'); !a.empty()) {
      std::string_view digits = a;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint32_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // An unreadable address rejects the file, while a readable one outside the configured range
      // only skips its row. An empty address is accepted and leaves user_no blank.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '-')
        return fail(fmt::format("第 {} 列：位址「{}」不是數字", number, a));
      if (v < f.from || v > f.to) {
        ++out_of_range;
        continue;
      }
      user_no = std::to_string(v);
    }
    // Checked before the name test, so a row later refused for lacking a name still counts as
    // having data in the last column.
    if (last_letter != 0 && !cell(last_letter).empty()) last_column_data = true;
    const std::string label =
        user_no.empty() ? fmt::format("第 {} 列", number) : fmt::format("第 {} 列（#{}）", number, user_no);
    if (name.empty()) {
      warnings.push(fmt::format("{}：有卡號但沒有姓名，這一筆不匯入；要匯入請先在檔案補上姓名", label));
      continue;
    }
    ++converted;
    std::string pin = cell('D');
    // A PIN of only zeros, such as "0000", counts as no PIN.
    if (pin.find_first_not_of('0') == std::string::npos) pin.clear();
    std::string department = cell('E');
    if (!department.empty()) {
      VEKO_TRY_ASSIGN(const bool exists,
                      conn.query_value<bool>(
                          "SELECT EXISTS(SELECT 1 FROM hr_departments WHERE active=1 AND name=?1 COLLATE NOCASE)",
                          department));
      if (!exists) {
        // An unknown or inactive department loses only this cell; the person is still imported.
        // The comparison ignores ASCII case.
        warnings.push(fmt::format("{}：部門「{}」不存在，這一欄不匯入（不會自動新增部門）", label, department));
        department.clear();
      }
    }
    // Starts as nine empty cells, and stays so when access is not taken or when the mode or group
    // is refused.
    Row access(std::size(kAccessKeys));
    if (take_access) {
      const std::string mode = cell('W');
      // An unreadable group becomes 0, which is never looked up and is therefore reported as not
      // existing.
      const std::int64_t group = whole_number(cell('F')).value_or(0);
      const std::string zone = cell('G');
      bool group_exists = false;
      if (group >= 1) {
        VEKO_TRY_ASSIGN(group_exists,
                        conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM roveva_groups WHERE id=?1)", group));
      }
      const std::string_view first = char_at(mode, 0);
      if (first.size() != 1 || first[0] < '0' || first[0] > '3') {
        warnings.push(fmt::format("{}：管制模式「{}」無法辨識，通行設定不變", label, mode));
      } else if (!group_exists) {
        warnings.push(fmt::format("{}：門組 {} 不存在，通行設定不變", label, zero_pad3(std::max<std::int64_t>(group, 0))));
      } else {
        const auto z = whole_number(zone);
        // The mode is read by character position. "1G--D" gives mode 1, patrol "1", both letter
        // flags empty and dated true.
        const bool dated = char_at(mode, 4) == "D";
        access[0] = std::string(first);
        access[1] = std::to_string(group);
        // A zone that is unreadable or outside 0 to 255 falls back to "0" without a warning.
        access[2] = (z && *z >= 0 && *z <= 255) ? std::to_string(*z) : "0";
        access[3] = char_at(mode, 1) == "G" ? "1" : "0";
        access[4] = char_flag(mode, 2, 'F');
        access[5] = char_flag(mode, 3, 'T');
        const std::string apb = cell('V');
        // Only A and U set a value; any other content leaves the cell blank.
        access[6] = apb == "A" ? "1" : apb == "U" ? "0" : "";
        if (const std::string l = cell('L'); !l.empty()) {
          const std::string_view ninth = char_at(l, 8);
          // A Y or N right after the date overrides the D in the mode. With "20251231N" and a mode
          // ending in D, a warning is given and the row gets 2025-12-31 with enable "0". Any other
          // ninth character follows the mode.
          const bool enabled = ninth == "Y" ? true : ninth == "N" ? false : dated;
          if (utf8_chars(l) > 8 && has('W') && enabled != dated)
            warnings.push(fmt::format("{}：管制模式的「指定期限」和終止日期的 Y／N 不一致，以終止日期為準", label));
          const std::string date = parse_people_date(l);
          // Comparing as text is correct here because yyyy-mm-dd has a fixed width. A date that is
          // unreadable or out of range, and 20791231, become "none" with the enable cell left
          // blank.
          if (!date.empty() && !l.starts_with("20791231") && date >= "2000-01-01" && date <= "2255-12-31") {
            access[7] = date;
            access[8] = enabled ? "1" : "0";
          } else {
            access[7] = "none";
          }
        }
      }
    }
    Row values{user_no,       name,          cell('H'), cell('N'),  card_empty ? "" : card,
               pin,           department,    cell('I'), cell('J'),  parse_people_date(cell('K')),
               cell('O'),     cell('P'),     cell('Q'), cell('R'),  parse_people_date(cell('S')),
               cell('T'),     cell('U')};
    if (may_set_access)
      for (auto& v : access) values.push_back(std::move(v));
    lines.push_back(csv_line(values));
  }
  if (converted == 0)
    return fail(fmt::format("檔案沒有可匯入的人員（空位 {} 筆、範圍外 {} 筆）", empty_slots, out_of_range));

  // Each notice is inserted at the front, so the final order is the reverse of the code: last
  // column, range, then empty slots. These summaries are kept apart from the capped warnings, so
  // they cannot be crowded out.
  if (empty_slots > 0) front.insert(front.begin(), fmt::format("略過空位 {} 筆（卡號 00000:00000 且姓名空白）", empty_slots));
  if (out_of_range > 0)
    front.insert(front.begin(), fmt::format("略過範圍 {}～{} 以外的位址 {} 筆", f.from, f.to, out_of_range));
  if (is_text && last_letter != 0 && !last_column_data)
    front.insert(front.begin(),
                 fmt::format("檔案最後一欄（{} {}）都是空白；701 匯出時最後一欄一定沒有資料，這一欄保留原值、不會被清空",
                             last_letter, column_spec(last_letter)->label_company));
  out.warnings = std::move(front);
  for (auto& w : warnings.kept) out.warnings.push_back(std::move(w));
  if (warnings.dropped > 0) out.warnings.push_back(fmt::format("還有 {} 則提醒未列出", warnings.dropped));
  out.csv_text = join_lines(lines);
  out.converted = true;
  return out;
}

}  // namespace veko::people_format
