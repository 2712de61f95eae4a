// Reading the official tables as published: months, amounts, brackets, CSV and
// the withholding table.
#include "payroll/tables_parse.h"

#include <gtest/gtest.h>

#include <limits>

namespace veko::payroll {
namespace {

// Feeds published-style text to the table parser and checks what comes back: months and dates,
// amounts, salary brackets, whole CSV files, and cached JSON payloads. The withholding tests join
// these steps, since CSV text becomes an OfficialTable whose bracket and tax cells are then read
// for a salary and a number of dependants. Case loops stream the input into the failure message,
// so a broken row can be told from its neighbours. The tests share no state, and withholding_csv
// builds the text for two of them. kOpen is the high end expected of a bracket without an upper
// limit.
constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();

TEST(PayrollMonths, ValidateAndBounds) {
  struct Case {
    std::string month, first, last;
  } cases[] = {
      {"2024-02", "2024-02-01", "2024-02-29"},
      {"2025-02", "2025-02-01", "2025-02-28"},
      {"2025-12", "2025-12-01", "2025-12-31"},
      {"2025-04", "2025-04-01", "2025-04-30"},
  };
  for (const auto& c : cases) {
    // The last day comes from the calendar, not a fixed length: February ends on the 29th in 2024
    // and on the 28th in 2025.
    auto b = month_bounds(c.month);
    ASSERT_TRUE(b) << c.month;
    EXPECT_EQ(b->first, c.first) << c.month;
    EXPECT_EQ(b->second, c.last) << c.month;
  }
  // Refused are month 13, month 00, an unpadded month, a slash, a full date, empty text, and
  // full-width digits, which look right but are different characters.
  for (std::string bad : {"2025-13", "2025-3", "2025-00", "2025/03", "2025-03-01", "", "２０２５-03"}) {
    auto v = validate_month(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message, "月份格式必須為 YYYY-MM") << bad;
  }
}

TEST(PayrollDates, CheckIsoDateNeedsTheWrittenForm) {
  EXPECT_TRUE(check_iso_date("2024-02-29"));
  // 2025 is no leap year and April has 30 days, so a real calendar check is needed. The others
  // fail on form: missing zero padding, year 0000, a trailing space, no dashes.
  for (std::string bad : {"2025-02-29", "2025-3-1", "0000-01-01", "2025-04-31", "2025-03-01 ", "20250301"})
    EXPECT_FALSE(check_iso_date(bad)) << bad;
}

TEST(OfficialAmounts, DigitsAndJsonMembers) {
  struct Case {
    std::string text;
    std::int64_t amount;
  } cases[] = {{"2,010", 2010}, {"1.5", 15}, {"45,800元", 45800}, {"無", 0}, {"-300", 300},
               {"99999999999999999999", 0}, {"", 0}};
  // Digits are joined and other characters dropped, so "1.5" gives 15 and "-300" gives 300. A
  // number too large for 64 bits gives 0, the same answer as text without digits.
  for (const auto& c : cases) EXPECT_EQ(digits_amount(c.text), c.amount) << c.text;

  const auto row = nlohmann::json::parse(R"({"a":27470,"b":"45.5","c":45.5,"d":null,"e":-3})");
  EXPECT_EQ(json_member_amount(row, "a"), 27470);
  // A string member is read like table text, so "45.5" becomes 455, while the JSON number 45.5
  // below gives 0. An integer keeps its sign, unlike the text "-300" above.
  EXPECT_EQ(json_member_amount(row, "b"), 455);
  EXPECT_EQ(json_member_amount(row, "c"), 0) << "a fractional number is no amount";
  EXPECT_EQ(json_member_amount(row, "d"), 0);
  EXPECT_EQ(json_member_amount(row, "e"), -3);
  EXPECT_EQ(json_member_amount(row, "missing"), 0);
}

TEST(OfficialAmounts, ThousandsSeparators) {
  // The smallest 64-bit value has no positive counterpart, so a formatter that simply negated its
  // input would overflow on the last case.
  struct Case {
    std::int64_t v;
    std::string text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1000000, "1,000,000"}, {-1234, "-1,234"},
               {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(format_thousands(c.v), c.text) << c.v;
}

TEST(SalaryBrackets, RangesOpenRowsAndNotes) {
  struct Case {
    std::string cell;
    // An empty optional means the cell is no bracket. Notes may hold a range, as "註1~3" does, and
    // must still be refused because of the text around it. A range of zeros, a reversed range and
    // a missing low end are refused too.
    std::optional<Bracket> bracket;
  } cases[] = {
      {"40,001~40,500", Bracket{40001, 40500}},
      {" 1～2,000 ", Bracket{1, 2000}},
      {"88,501至89,000", Bracket{88501, 89000}},
      {"1,000,001以上", Bracket{1000001, kOpen}},
      {"以上", std::nullopt},
      {"說明：本表 1~2 適用", std::nullopt},
      {"註1~3", std::nullopt},
      {"0~0", std::nullopt},
      {"5000～4000", std::nullopt},
      {"~4000", std::nullopt},
      {"40000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bracket(c.cell), c.bracket) << c.cell;
}

// Cells with a thousands comma are quoted, or the comma would split them. The note row under the
// header is no bracket and has to be skipped by the readers.
std::string withholding_csv(bool open_top) {
  std::string csv =
      "\xEF\xBB\xBF每月薪資所得（元）,配偶及受扶養親屬計0人,配偶及受扶養親屬計1人\n"
      "說明：本表單位為新臺幣元,,\n"
      "\"84,501~86,000\",\"2,000\",0\n"
      "\"86,001~87,500\",\"2,001\",0\n"
      "\"87,501~89,000\",\"2,150\",\"2,010\"\n";
  // The extra row has no upper limit, so a very high salary finds a tax in this variant but an
  // error in the closed one.
  if (open_top) csv += "\"89,001以上\",\"2,300\",\"2,100\"\n";
  return csv;
}

TEST(Withholding, TableMethod) {
  // Both results must outlive the cases below, which hold pointers into them.
  auto closed = parse_official_csv(withholding_csv(false));
  auto open = parse_official_csv(withholding_csv(true));
  ASSERT_TRUE(closed) << closed.error().message;
  ASSERT_TRUE(open) << open.error().message;
  struct Case {
    const OfficialTable* table;
    int dependants;
    std::int64_t salary;
    // Text lets one column hold either the tax or the error message. A salary below the first
    // bracket owes 0, but one above the last closed bracket is an error, since the table does not
    // say what is due.
    std::string tax;
  } cases[] = {
      {&*closed, 0, 85000, "0"},  // 2,000 is not withheld
      {&*closed, 0, 86000, "0"},  // the high end belongs to the bracket
      {&*closed, 0, 86001, "2001"},
      {&*closed, 1, 89000, "2010"},
      {&*closed, 0, 30000, "0"},  // below every bracket
      {&*closed, 0, 89001, "扣繳表沒有涵蓋此月薪範圍"},
      {&*open, 0, 5000000, "2300"},
      {&*closed, 2, 86001, "扣繳表缺少此扶養人數欄"},
  };
  for (const auto& c : cases) {
    auto got = withholding_tax(*c.table, c.dependants, c.salary);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message, c.tax) << c.dependants << " " << c.salary;
  }

  // The single row is a note, so the table has no usable bracket and the lookup reports that
  // instead of a tax of 0.
  OfficialTable notes{{"每月薪資所得", "配偶及受扶養親屬計0人"}, {{"說明", "1"}}};
  EXPECT_EQ(withholding_tax(notes, 0, 1).error().message, "扣繳表沒有可用的每月薪資所得級距列");
}

TEST(Withholding, StartThresholdIsTheFirstTaxedBracket) {
  auto table = parse_official_csv(withholding_csv(false));
  ASSERT_TRUE(table);
  // The row from 84,501 lists 2,000, which is not withheld, so the threshold is the next low end,
  // 86,001, with 2,001. The fallback of -1 turns an error into a plain mismatch.
  EXPECT_EQ(withholding_start_threshold(*table).value_or(-1), 86001);
  OfficialTable none{{"每月薪資所得", "配偶及受扶養親屬計0人"}, {{"1~100", "2,000"}}};
  EXPECT_EQ(withholding_start_threshold(none).error().message, "扣繳表無法判斷零扶養欄起扣標準；停止試算");
}

TEST(OfficialCsv, RecordsAndRefusals) {
  // The input combines two byte order marks, doubled quotes, a comma inside quotes, CRLF and LF
  // endings, and a blank line that must not become a row.
  auto t = parse_official_csv("\xEF\xBB\xBF\xEF\xBB\xBF"
                              "a,\"b \"\"q\"\"\"\r\n1,\"2,3\"\r\n\r\nx\n");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->header, (std::vector<std::string>{"a", "b \"q\""}));
  EXPECT_EQ(t->rows, (std::vector<std::vector<std::string>>{{"1", "2,3"}, {"x"}}));
  EXPECT_EQ(table_cell(*t, t->rows[1], "b"), std::nullopt) << "a short row has no cell";
  // Part of a header is enough to find a column: "q" occurs in the second header, b "q".
  EXPECT_EQ(table_cell(*t, t->rows[0], "q"), "2,3");

  // The byte 0xFF never occurs in UTF-8. The two refusals below are a quote left open and text
  // after a closing quote.
  EXPECT_EQ(parse_official_csv("a\xFF").error().message, "官方表格不是 UTF-8");
  EXPECT_FALSE(parse_official_csv("a,b\n\"1,2\n"));
  EXPECT_FALSE(parse_official_csv("a,b\n\"1\"x,2\n"));
}

TEST(OfficialPayload, JsonIsParsedOncePerRun) {
  CachedTable cell;
  auto first = cached_table_json(cell, "\xEF\xBB\xBF[{\"月投保薪資\":\"27,470\"}]");
  ASSERT_TRUE(first) << first.error().message;
  // The text is not JSON, yet the call succeeds, which shows that a filled cell is answered from
  // its stored value without reading the payload again.
  auto second = cached_table_json(cell, "not json at all");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(labor_grade_listed(**second, 27470).value_or(false), true);
  // The fallback is the opposite of the expected answer, so an error cannot pass for a correct
  // result.
  EXPECT_EQ(labor_grade_listed(**second, 27471).value_or(true), false);
  EXPECT_EQ(labor_grade_listed(nlohmann::json::object(), 1).error().message, "勞保投保級距表格式無效");
  EXPECT_EQ(pension_grade_listed(nlohmann::json::object(), 0).value_or(true), false)
      << "a wage of 0 is never listed, whatever the table";

  CachedTable bad;
  EXPECT_FALSE(cached_table_json(bad, "{"));
  // A failed parse leaves the cell empty instead of storing the failure.
  EXPECT_FALSE(bad.value.has_value());
}

TEST(SuggestedApplicableFrom, ReadsTheVersionText) {
  struct Case {
    std::string text, suggestion;
  } cases[] = {
      {"114年1月1日起適用", "2025-01-01"},
      {"20250101", "2025-01-01"},
      {"1140101", "2025-01-01"},
      {"2025年", "2025-01-01"},
      {"114年", "2025-01-01"},
      {"2025-03-15", "2025-03-01"},
      {"依官方版本說明", ""},
      {"79年1月", ""},
      {"114年13月", ""},
      {"第3版", ""},
  };
  // Three-digit years count from 1911, so 114 gives 2025. A missing month means January and the
  // day becomes the 1st, as 2025-03-15 gives 2025-03-01. Year 79, month 13 and text without a date
  // give no suggestion.
  for (const auto& c : cases) EXPECT_EQ(suggested_applicable_from(c.text), c.suggestion) << c.text;
}

}  // namespace
}  // namespace veko::payroll
