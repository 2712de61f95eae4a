/*
 * Defines the column table and the rules for the stored import and export layout. Loading reads
 * the JSON setting, parses its shape, then validates its content, and falls back to the default
 * layout if any of these steps fails. The remaining helpers turn an order into column letters and
 * a letter into its header text, and bring header cells into a comparable form.
 */
#include "people_format/format.h"

#include <fmt/format.h>

#include "core/json_strict.h"
#include "core/text_units.h"

namespace veko::people_format {
namespace {

// The two numbers are the data width and the header width in characters. They matter for
// space-separated files, where cells are cut by position, and they differ for P, T, U, V and W. M
// is a filler column with no header text and no width.
constexpr PeopleColumn kColumns[] = {
    {'A', "序號／位址", "序號／位址", "Addres", 6, 6},
    {'B', "卡片內碼", "卡片內碼", "Card #", 11, 11},
    {'C', "姓名", "姓名", "Name", 30, 30},
    {'D', "密碼", "密碼", "PIN", 6, 6},
    {'E', "部門 1", "戶別", "Dep.(1)", 16, 16},
    {'F', "通行門組", "通行門組", "Group", 6, 6},
    {'G', "通行時段", "通行時段", "Zone", 6, 6},
    {'H', "工號", "編號", "UserID", 12, 12},
    {'I', "車號", "車號", "Car #", 16, 16},
    {'J', "等級", "等級", "Level", 6, 6},
    {'K', "起始日期（yyyymmdd）", "起始日期（yyyymmdd）", "Begin", 10, 10},
    {'L', "終止日期（yyyymmdd）", "終止日期（yyyymmdd）", "Expiry", 10, 10},
    {'M', "略過", "略過", "", 0, 0},
    {'N', "別名", "別名", "Alias", 20, 20},
    {'O', "身分證字號", "身分證字號", "VISA_ID", 20, 20},
    {'P', "聯絡地址", "聯絡地址", "Address", 40, 44},
    {'Q', "聯絡電話（1）", "聯絡電話（1）", "TEL#1", 20, 20},
    {'R', "聯絡電話（2）", "聯絡電話（2）", "TEL#2", 20, 20},
    {'S', "出生日期（yyyymmdd）", "出生日期（yyyymmdd）", "Birthday", 10, 10},
    {'T', "部門 2", "部門 2", "Dep.(2)", 16, 10},
    {'U', "考勤組別", "考勤組別", "Duty Group", 16, 10},
    {'V', "一進一出管制", "一進一出管制", "APB", 1, 4},
    {'W', "管制模式", "管制模式", "Mode", 5, 6},
};

// Lowercase for the scripts header texts are written in: ASCII, Latin-1,
// Greek, Cyrillic and the full-width Latin letters.
char32_t lower(char32_t c) {
  // The two excluded code points sit inside the ranges but are not capital letters: 0xD7 is the
  // multiplication sign and 0x3A2 is unassigned.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 0x20;
  // These Cyrillic capitals lie 0x50 below their small forms, unlike the main block from 0x410,
  // which is 0x20 below.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// Decodes one character at a time, taking its length from the lead byte, and expects well-formed
// UTF-8. A sequence cut off by the end of the text is copied unchanged.
std::string lower_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) {
      out.append(s.substr(i));
      break;
    }
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    append_utf8(out, lower(cp));
    i += n;
  }
  return out;
}

bool is_letter_cell(std::string_view cell) { return cell.size() == 1 && column_spec(cell[0]) != nullptr; }

}  // namespace

PeopleIoFormat default_people_io_format() {
  PeopleIoFormat f;
  // These are 18 letters, as many as kOrderCells requires, with W standing where N would come
  // alphabetically. The letters N, S, T, U and V are left out.
  for (char c : std::string_view("ABCDEFGHIJKLMWOPQR")) f.order.emplace_back(1, c);
  return f;
}

const PeopleColumn* column_spec(char letter) {
  for (const auto& c : kColumns)
    if (c.letter == letter) return &c;
  return nullptr;
}

// An unknown name gives a tab, the same as the name "tab".
char separator_char(std::string_view name) {
  if (name == "comma") return ',';
  if (name == "semicolon") return ';';
  if (name == "space") return ' ';
  return '\t';
}

// Drops empty cells but keeps M, so the result counts the columns as they physically stand in a
// file.
std::vector<char> column_letters(const std::vector<std::string>& order) {
  std::vector<char> out;
  for (const auto& cell : order)
    if (!cell.empty()) out.push_back(cell[0]);
  return out;
}

std::vector<char> data_column_letters(const std::vector<std::string>& order) {
  std::vector<char> out;
  for (char c : column_letters(order))
    if (c != 'M') out.push_back(c);
  return out;
}

// A custom text of only spaces counts as unset and gives way to the English header. For M, or for
// an unknown letter, the result is empty unless a custom text exists.
std::string header_for_column(const std::map<std::string, std::string>& headers, char letter) {
  if (auto it = headers.find(std::string(1, letter)); it != headers.end() && !trim_space(it->second).empty())
    return it->second;
  if (const auto* layout = column_spec(letter)) return std::string(layout->english);
  return {};
}

// Strips any number of "_<" and ">_" wrappers, then trims and lowercases. For example, " _<Name>_
// " becomes "name".
std::string normalise_header_cell(std::string_view cell) {
  std::string_view s = trim_space(cell);
  while (s.starts_with("_<")) s.remove_prefix(2);
  while (s.ends_with(">_")) s.remove_suffix(2);
  return lower_text(trim_space(s));
}

std::optional<std::string> validate_people_io_format(const PeopleIoFormat& f) {
  if (f.order.size() != kOrderCells) return fmt::format("排列順序必須是 {} 格", kOrderCells);
  std::string seen;
  for (std::size_t i = 0; i < f.order.size(); ++i) {
    const std::string& cell = f.order[i];
    if (cell.empty()) continue;
    if (!is_letter_cell(cell)) return fmt::format("第 {} 格的代號無效", i + 1);
    // M may fill several cells, so it skips the duplicate check.
    if (cell[0] == 'M') continue;
    if (seen.find(cell[0]) != std::string::npos)
      return fmt::format("第 {} 格的 {} 重複；每個欄位只能排一次", i + 1, cell);
    seen += cell[0];
  }
  if (seen.find('C') == std::string::npos) return std::string("排列順序要包含 C（姓名），匯入時才能核對人員");
  if (f.separator != "tab" && f.separator != "comma" && f.separator != "semicolon" && f.separator != "space")
    return std::string("間隔符號無效");
  if (f.encoding != "big5" && f.encoding != "utf8") return std::string("文字檔編碼無效");
  if (f.from < 1 || f.from > 65535 || f.to < 1 || f.to > 65535 || f.from > f.to)
    return std::string("卡片範圍要在 1 到 65535 之間，起始不能大於結束");
  for (const auto& [key, value] : f.headers) {
    if (!is_letter_cell(key)) return std::string("抬頭的欄位代號無效");
    if (utf8_chars(value) > 40) return fmt::format("{} 的抬頭最多 40 字", key);
    // These characters would split or break the header line in a delimited file.
    if (value.find_first_of("\t\r\n,;\"") != std::string::npos)
      return fmt::format("{} 的抬頭不能含 Tab、逗號、分號、引號或換行", key);
  }
  return std::nullopt;
}

std::string people_io_format_json(const PeopleIoFormat& f) {
  OrderedJson j = OrderedJson::object();
  j["order"] = f.order;
  j["separator"] = f.separator;
  j["encoding"] = f.encoding;
  // Created even when there are no custom headers, because the parser rejects a record without a
  // headers object.
  j["headers"] = OrderedJson::object();
  for (const auto& [k, v] : f.headers) j["headers"][k] = v;
  j["from"] = f.from;
  j["to"] = f.to;
  return dump_compact(j);
}

// Checks presence and types only; ranges, letters and duplicates are left to
// validate_people_io_format, so a parsed record may still be invalid.
std::optional<PeopleIoFormat> parse_people_io_format(std::string_view json) {
  auto parsed = parse_json_strict(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  for (const char* key : {"order", "separator", "encoding", "headers", "from", "to"})
    if (!j.contains(key)) return std::nullopt;
  const auto& order = j["order"];
  const auto& headers = j["headers"];
  if (!order.is_array() || !j["separator"].is_string() || !j["encoding"].is_string() || !headers.is_object())
    return std::nullopt;
  // Accepts integers from 0 to 0xFFFFFFFF, whether the JSON value is held as signed or unsigned.
  // Negative numbers and fractions make the whole record unreadable instead of being wrapped or
  // rounded.
  auto bound = [](const OrderedJson& v) -> std::optional<std::uint32_t> {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu) return v.get<std::uint32_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFll)
      return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::nullopt;
  };
  const auto from = bound(j["from"]), to = bound(j["to"]);
  if (!from || !to) return std::nullopt;
  PeopleIoFormat f;
  for (const auto& cell : order) {
    if (!cell.is_string()) return std::nullopt;
    f.order.push_back(cell.get<std::string>());
  }
  for (const auto& [k, v] : headers.items()) {
    if (!v.is_string()) return std::nullopt;
    f.headers[k] = v.get<std::string>();
  }
  f.separator = j["separator"].get<std::string>();
  f.encoding = j["encoding"].get<std::string>();
  f.from = *from;
  f.to = *to;
  return f;
}

PeopleIoFormat load_people_io_format(db::Connection& conn) {
  auto stored = conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key=?1", kFormatSettingKey);
  if (!stored || !*stored) return default_people_io_format();
  auto f = parse_people_io_format(**stored);
  // The validator returns a message on failure, so a value here means the record is invalid.
  // Callers may therefore rely on a format that contains C and uses known letters.
  if (!f || validate_people_io_format(*f)) return default_people_io_format();
  return *f;
}

}  // namespace veko::people_format
