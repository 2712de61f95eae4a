// Reading the official payroll tables as published: payroll months, amounts
// written as digit strings, salary brackets ("~" ranges and "以上" rows), a
// small CSV reader for the tables the catalogue serves as CSV, and the salary
// withholding table. Pure functions over the caller's data; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/datetime.h"
#include "core/error.h"

namespace veko::payroll {

// 1234567 -> "1,234,567"; -1234 -> "-1,234".
std::string format_thousands(std::int64_t v);

bool is_utf8(std::string_view bytes);
// Without every leading U+FEFF.
std::string_view strip_byte_order_marks(std::string_view text);

// "YYYY-MM" with a month 1..12, else "月份格式必須為 YYYY-MM".
Result<void> validate_month(std::string_view month);
// The first and last day of a payroll month as "YYYY-MM-DD".
Result<std::pair<std::string, std::string>> month_bounds(std::string_view month);
// A calendar date written exactly as "YYYY-MM-DD" with a positive year.
std::optional<NaiveDate> check_iso_date(std::string_view text);

// Every ASCII digit of the text as one number; 0 without digits or on overflow.
std::int64_t digits_amount(std::string_view text);
std::optional<std::int64_t> money_cell(const std::optional<std::string>& cell);
// An integer JSON number, or digits_amount of a JSON text; 0 otherwise.
std::int64_t json_member_amount(const nlohmann::json& object, std::string_view member);

struct Bracket {
  std::int64_t low = 0;
  std::int64_t high = 0;  // INT64_MAX for an open "以上" row
  bool operator==(const Bracket&) const = default;
};
std::optional<Bracket> parse_bracket(std::string_view cell);

struct OfficialTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// Records of CSV text (quotes doubled inside quoted fields, CR/LF endings,
// empty lines skipped, records of differing lengths allowed).
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}
  // The next record, none at the end, or the reason the record cannot be read.
  Result<std::optional<std::vector<std::string>>> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t record_ = 0;
};

// "官方表格不是 UTF-8" for other bytes; leading U+FEFF removed; first record is
// the header.
Result<OfficialTable> parse_official_csv(std::string_view bytes);
// The row's cell under the first header cell containing `column`.
std::optional<std::string> table_cell(const OfficialTable& table, const std::vector<std::string>& row,
                                      std::string_view column);

Result<std::int64_t> withholding_tax(const OfficialTable& table, int dependants, std::int64_t salary);
Result<std::int64_t> withholding_start_threshold(const OfficialTable& table);

// UTF-8 check, leading U+FEFF removed, JSON parse.
Result<nlohmann::json> parse_payload_json(std::string_view payload);

// One table parsed once per payroll run.
struct CachedTable {
  std::optional<nlohmann::json> value;
};
Result<const nlohmann::json*> cached_table_json(CachedTable& cell, std::string_view payload);

Result<bool> labor_grade_listed(const nlohmann::json& table, std::int64_t wage);
Result<bool> pension_grade_listed(const nlohmann::json& table, std::int64_t wage);

// The first payroll month a version's own validity text points at, as
// "YYYY-MM-01", or "" when the text does not name one.
std::string suggested_applicable_from(std::string_view effective);

}  // namespace veko::payroll
