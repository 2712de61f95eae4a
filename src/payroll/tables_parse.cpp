/*
 * Turns text of official tables, as CSV or JSON, into amounts, brackets and dates, and answers
 * lookups on them such as the tax for a salary. CSV bytes are checked as UTF-8, stripped of byte
 * order marks and split into a header and rows; lookups then find a column by its heading text and
 * parse the cell on demand. JSON payloads pass the same checks and can be kept in a caller-owned
 * cache cell. Amounts are whole numbers read by collecting digits, so separators and units may
 * stay in the cells. The only state that outlives a call is the reader's position and record count
 * and that cache cell.
 */
#include "payroll/tables_parse.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace veko::payroll {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Serves both as the upper end of a bracket without a limit and as the ceiling for overflow checks
// while digits are collected.
constexpr std::int64_t kOpenHigh = std::numeric_limits<std::int64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_digit(std::string_view s) { return std::ranges::any_of(s, is_digit); }

// ASCII white space and the ideographic space the official tables use.
std::string_view trim_space(std::string_view s) {
  // ASCII and ideographic spaces may alternate, so each pass removes one of either kind until
  // neither is in front. The ideographic space is three bytes and has to go as a unit, or a broken
  // character would remain.
  for (;;) {
    if (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) {
      s.remove_prefix(1);
    } else if (s.starts_with("\xE3\x80\x80")) {
      s.remove_prefix(3);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) {
      s.remove_suffix(1);
    } else if (s.ends_with("\xE3\x80\x80")) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

std::string format_thousands(std::int64_t v) {
  const bool negative = v < 0;
  // Negating in unsigned arithmetic keeps the lowest 64-bit value defined, since its magnitude
  // does not fit the signed type.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const std::string digits = std::to_string(u);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits still to come are a multiple of three: 1234567 gets one before
    // index 1 (six left) and before index 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

// Decodes each sequence by hand and accepts only the shortest form of a valid code point. The lead
// byte gives the number of continuation bytes and the first bits of the value.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      // C0 and C1 are left out of the two-byte range because they could only begin overlong forms
      // of ASCII, so two-byte results need no minimum check later.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so this stops a sequence cut off by the end of the
    // text before anything is read past it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Longer sequences can still hide a value that fits a shorter one: E0 80 AF decodes to 0x2F
    // and is refused. Surrogates and values above 0x10FFFF are refused as well.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Loops because a text may carry more than one mark. The result is a view into the caller's
// buffer.
std::string_view strip_byte_order_marks(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

Result<void> validate_month(std::string_view m) {
  const bool shape = m.size() == 7 && is_digit(m[0]) && is_digit(m[1]) && is_digit(m[2]) &&
                     is_digit(m[3]) && m[4] == '-' && is_digit(m[5]) && is_digit(m[6]);
  // A wrong shape leaves month at 0, so it fails with the same message as a month outside 1 to 12.
  // The characters are indexed only once the length is known.
  const int month = shape ? (m[5] - '0') * 10 + (m[6] - '0') : 0;
  if (month < 1 || month > 12) return fail("月份格式必須為 YYYY-MM");
  return {};
}

Result<std::pair<std::string, std::string>> month_bounds(std::string_view m) {
  VEKO_TRY(validate_month(m));
  const int year = (m[0] - '0') * 1000 + (m[1] - '0') * 100 + (m[2] - '0') * 10 + (m[3] - '0');
  const unsigned month = static_cast<unsigned>((m[5] - '0') * 10 + (m[6] - '0'));
  return std::pair{fmt::format("{:04}-{:02}-01", year, month),
                   fmt::format("{:04}-{:02}-{:02}", year, month, days_in_month(year, month))};
}

// Requires exactly ten characters with digits and dashes in place and a year of at least 1; the
// month and day go on to date_from_ymd for the calendar check.
std::optional<NaiveDate> check_iso_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(t[i])) return std::nullopt;
  const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  const unsigned month = static_cast<unsigned>((t[5] - '0') * 10 + (t[6] - '0'));
  const unsigned day = static_cast<unsigned>((t[8] - '0') * 10 + (t[9] - '0'));
  if (year < 1) return std::nullopt;
  return date_from_ymd(year, month, day);
}

// Joins the digits found and skips everything else, so "1,500元" gives 1500. Text without digits
// gives 0, and so does a number too large for 64 bits, so callers that must tell a real zero from
// no number check has_digit first.
std::int64_t digits_amount(std::string_view text) {
  std::int64_t v = 0;
  bool any = false;
  for (char c : text) {
    if (!is_digit(c)) continue;
    any = true;
    // Tests before multiplying, because signed overflow would be undefined.
    if (v > (kOpenHigh - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return any ? v : 0;
}

// Keeps a missing column or short row (nullopt) apart from a cell that is there but blank, which
// counts as 0.
std::optional<std::int64_t> money_cell(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  return digits_amount(*cell);
}

std::int64_t json_member_amount(const nlohmann::json& object, std::string_view member) {
  if (!object.is_object()) return 0;
  const auto it = object.find(member);
  if (it == object.end()) return 0;
  // The library reports unsigned values as integers too, so this case has to come first to catch
  // those above the signed range.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kOpenHigh) ? 0 : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) return digits_amount(it->get_ref<const std::string&>());
  // Floats, booleans, null and nested values count as 0, like a missing member.
  return 0;
}

// Reads a salary range with both ends inclusive: "88,501~89,000" becomes 88501 to 89000, and
// "500,001以上" runs from 500001 with no upper limit. Notes, blanks and other text give nullopt,
// which lets callers skip rows that are not brackets.
std::optional<Bracket> parse_bracket(std::string_view cell) {
  const std::string_view t = trim_space(cell);
  if (t.empty() || t.find("註") != std::string_view::npos || t.find("說明") != std::string_view::npos)
    return std::nullopt;
  if (t.find("以上") != std::string_view::npos) {
    if (!has_digit(t)) return std::nullopt;
    const std::int64_t low = digits_amount(t);
    if (low < 1) return std::nullopt;
    return Bracket{low, kOpenHigh};
  }
  for (std::string_view sep : {std::string_view("~"), std::string_view("～"), std::string_view("至")}) {
    const auto at = t.find(sep);
    if (at == std::string_view::npos) continue;
    const std::string_view left = t.substr(0, at);
    const std::string_view right = t.substr(at + sep.size());
    // Both sides need a digit, since digits_amount would turn an empty side into 0, which is a
    // valid lower end.
    if (!has_digit(left) || !has_digit(right)) return std::nullopt;
    const std::int64_t low = digits_amount(left);
    const std::int64_t high = digits_amount(right);
    if (high < low || high < 1) return std::nullopt;
    return Bracket{low, high};
  }
  return std::nullopt;
}

// Returns one record per call, and an empty optional inside a successful result at the end of the
// text. Quoted fields may hold commas and line breaks, and a doubled quote inside them stands for
// one quote. record_ counts records rather than lines, so the number in an error can differ from
// the line number.
Result<std::optional<std::vector<std::string>>> CsvReader::next() {
  // Blank lines between records are not records.
  while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  if (pos_ >= text_.size()) return std::optional<std::vector<std::string>>{};
  ++record_;
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  bool after_quote = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (quoted) {
      ++pos_;
      if (c != '"') {
        field += c;
      } else if (pos_ < text_.size() && text_[pos_] == '"') {
        field += '"';
        ++pos_;
      } else {
        quoted = false;
        after_quote = true;
      }
      continue;
    }
    if (c == ',') {
      fields.push_back(std::move(field));
      // A moved-from string has no guaranteed content, and the test for an opening quote relies on
      // the field being empty.
      field.clear();
      after_quote = false;
      ++pos_;
    } else if (c == '\n' || c == '\r') {
      ++pos_;
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      break;
    } else if (after_quote) {
      return fail(fmt::format("CSV 第 {} 筆記錄的引號欄位後有多餘字元", record_));
    } else if (c == '"' && field.empty()) {
      // A quote opens a quoted field only at its start; later in an unquoted field it is kept as
      // an ordinary character.
      quoted = true;
      ++pos_;
    } else {
      field += c;
      ++pos_;
    }
  }
  if (quoted) return fail(fmt::format("CSV 第 {} 筆記錄的引號沒有結束", record_));
  // The last field has no comma after it, so it is added here, whether the record ended at a line
  // break or at the end of the text.
  fields.push_back(std::move(field));
  return std::optional<std::vector<std::string>>(std::move(fields));
}

// The first record becomes the header. Rows may differ from it in width; table_cell handles short
// ones. Empty input yields an empty table, not an error.
Result<OfficialTable> parse_official_csv(std::string_view bytes) {
  if (!is_utf8(bytes)) return fail("官方表格不是 UTF-8");
  CsvReader reader(strip_byte_order_marks(bytes));
  OfficialTable table;
  VEKO_TRY_ASSIGN(auto header, reader.next());
  if (!header) return table;
  table.header = std::move(*header);
  for (;;) {
    VEKO_TRY_ASSIGN(auto row, reader.next());
    if (!row) break;
    table.rows.push_back(std::move(*row));
  }
  return table;
}

std::optional<std::string> table_cell(const OfficialTable& table, const std::vector<std::string>& row,
                                      std::string_view column) {
  for (std::size_t i = 0; i < table.header.size(); ++i) {
    // Matches part of the heading, so extra words around the name do no harm; the first matching
    // column wins.
    if (strip_byte_order_marks(table.header[i]).find(column) == std::string_view::npos) continue;
    if (i >= row.size()) return std::nullopt;
    return row[i];
  }
  return std::nullopt;
}

Result<std::int64_t> withholding_tax(const OfficialTable& table, int dependants, std::int64_t salary) {
  // The closing 人 keeps a count of 1 from matching the heading for 11.
  const std::string column = fmt::format("配偶及受扶養親屬計{}人", dependants);
  std::optional<std::int64_t> lowest;
  for (const auto& row : table.rows) {
    const auto cell = table_cell(table, row, "每月薪資所得");
    const auto bracket = cell ? parse_bracket(*cell) : std::nullopt;
    if (!bracket) continue;
    // Gathered over the whole scan, so that a salary matching no row can be told to lie below the
    // table, where the tax is 0, or in a gap or above it, which is an error.
    lowest = lowest ? std::min(*lowest, bracket->low) : bracket->low;
    if (salary < bracket->low || salary > bracket->high) continue;
    const auto value = money_cell(table_cell(table, row, column));
    if (!value) return fail("扣繳表缺少此扶養人數欄");
    // A monthly tax of at most NT$2,000 is not withheld.
    return *value <= 2000 ? 0 : *value;
  }
  if (!lowest) return fail("扣繳表沒有可用的每月薪資所得級距列");
  if (salary < *lowest) return 0;
  return fail("扣繳表沒有涵蓋此月薪範圍");
}

// Finds the lowest salary at which a person without dependants has tax withheld: the smallest
// lower end among rows whose tax exceeds the 2000 limit that withholding_tax applies.
Result<std::int64_t> withholding_start_threshold(const OfficialTable& table) {
  std::optional<std::int64_t> lowest;
  for (const auto& row : table.rows) {
    const auto tax = money_cell(table_cell(table, row, "配偶及受扶養親屬計0人"));
    if (!tax || *tax <= 2000) continue;
    const auto cell = table_cell(table, row, "每月薪資所得");
    const auto bracket = cell ? parse_bracket(*cell) : std::nullopt;
    if (!bracket) continue;
    lowest = lowest ? std::min(*lowest, bracket->low) : bracket->low;
  }
  if (!lowest) return fail("扣繳表無法判斷零扶養欄起扣標準；停止試算");
  return *lowest;
}

Result<nlohmann::json> parse_payload_json(std::string_view payload) {
  if (!is_utf8(payload)) return fail("官方資料不是有效的 UTF-8");
  const std::string_view text = strip_byte_order_marks(payload);
  // With exceptions turned off, a syntax error comes back as a discarded value, which is tested
  // next.
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return fail("官方資料 JSON 無法解析");
  return parsed;
}

// Parses on first use and then ignores the payload, so a cell must stay with one payload. A failed
// parse leaves the cell empty and is tried again next time. The pointer refers into the cell and
// lasts only while its value is neither replaced nor destroyed.
Result<const nlohmann::json*> cached_table_json(CachedTable& cell, std::string_view payload) {
  if (!cell.value) {
    VEKO_TRY_ASSIGN(auto parsed, parse_payload_json(payload));
    cell.value = std::move(parsed);
  }
  return &*cell.value;
}

namespace {

Result<bool> grade_listed(const nlohmann::json& table, std::string_view member, std::int64_t wage,
                          std::string_view invalid) {
  if (!table.is_array()) return fail(std::string(invalid));
  return std::ranges::any_of(table, [&](const nlohmann::json& e) { return json_member_amount(e, member) == wage; });
}

}  // namespace

Result<bool> labor_grade_listed(const nlohmann::json& table, std::int64_t wage) {
  return grade_listed(table, "月投保薪資", wage, "勞保投保級距表格式無效");
}

Result<bool> pension_grade_listed(const nlohmann::json& table, std::int64_t wage) {
  // An entry without a readable amount counts as 0 in the search, so a zero wage would match it.
  if (wage <= 0) return false;
  return grade_listed(table, "月提繳工資金額/月提繳執行業務所得金額", wage, "勞退級距表格式無效");
}

// Takes a year and month from free text and returns the first of that month, or an empty string
// when unsure. Years may be Western or Minguo (Western minus 1911): "114年1月1日" gives 2025-01-01.
std::string suggested_applicable_from(std::string_view text) {
  std::vector<std::int64_t> numbers;
  std::size_t digit_count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::int64_t v = 0;
    bool fits = true;
    while (j < text.size() && is_digit(text[j])) {
      const int d = text[j] - '0';
      if (v > (kOpenHigh - d) / 10) fits = false;
      if (fits) v = v * 10 + d;
      ++j;
    }
    // Digits of runs too long to store still count, so the 7 and 8 digit cases below apply only
    // when the one number is all the digits there are. Counting digits also keeps leading zeros:
    // 0990101 has seven and gives 2010-01-01.
    digit_count += j - i;
    if (fits) numbers.push_back(v);
    i = j;
  }
  std::int64_t year = 0;
  std::int64_t month = 0;
  if (numbers.size() >= 2) {
    year = numbers[0];
    month = numbers[1];
    if (year <= 1899) {
      if (year < 80 || year > 300) return {};
      year += 1911;
    }
  } else if (numbers.size() == 1) {
    const std::int64_t n = numbers[0];
    if (digit_count == 8) {
      year = n / 10000;
      month = n / 100 % 100;
    } else if (digit_count == 7) {
      // For 1140101, dividing by 10000 gives 114, hence 2025, and the next two digits give month
      // 1.
      year = n / 10000 + 1911;
      month = n / 100 % 100;
    } else if (text.find("年") != std::string_view::npos && n >= 80 && n <= 300) {
      year = n + 1911;
      month = 1;
    } else if (text.find("年") != std::string_view::npos && n >= 1990 && n <= 2200) {
      year = n;
      month = 1;
    } else {
      return {};
    }
  } else {
    return {};
  }
  if (month < 1 || month > 12 || year < 1990 || year > 2200) return {};
  return fmt::format("{:04}-{:02}-01", year, month);
}

}  // namespace veko::payroll
