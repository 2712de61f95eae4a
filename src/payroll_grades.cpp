/*
 * Suggests insured grades for a wage and reads the parameters around them. grade_suggestion_json
 * drives the main path: it adds counted allowances to the wage, loads the three approved tables
 * for the month, turns them into grade lists and picks one grade per insurance, with the disaster
 * list built from the labour and pension ones. The picks need lists in ascending order, which
 * normalise_grade_list provides. The other functions read the minimum wage, the parameter
 * histories and pay-terms rows as JSON.
 */
#include "payroll_grades.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <sqlite3.h>

#include "payroll/crud.h"
#include "db/person_link.h"

namespace veko::payroll {
namespace {

using nlohmann::json;

// Highest pension grade that disaster_grade_values may add. The warning text in
// grade_suggestion_json spells out the same 72,800, so the two have to change together.
constexpr std::int64_t kDisasterCap = 72'800;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be one integer: " 300 " gives 300, while "1,200", "12a", an empty
// text and a value beyond 64 bits give none.
std::optional<std::int64_t> read_integer(std::string_view s) {
  s = trim_ascii(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Sorting has to come before unique, which only removes neighbours that are equal. Callers rely on
// the result being ascending, with back() as the maximum: {1500, 0, 1200, 1500} becomes {1200,
// 1500}.
GradeList normalise_grade_list(GradeList amounts) {
  std::erase_if(amounts, [](std::int64_t v) { return v < 1; });
  std::ranges::sort(amounts);
  const auto [first, last] = std::ranges::unique(amounts);
  amounts.erase(first, last);
  return amounts;
}

Result<GradeList> official_grade_list(std::string_view payload, std::string_view member) {
  VEKO_TRY_ASSIGN(const json doc, parse_payload_json(payload));
  if (!doc.is_array()) return fail("官方級距表格式無效");
  GradeList out;
  // An element without a readable amount contributes 0, which normalise_grade_list then drops, so
  // a stray row does not fail the table.
  for (const auto& e : doc) out.push_back(json_member_amount(e, member));
  return normalise_grade_list(std::move(out));
}

// Keeps the table's own row order and duplicates; the caller normalises the result before picking
// a grade. Rows whose cell yields no amount are left out.
GradeList health_grade_values(const OfficialTable& table) {
  GradeList out;
  for (const auto& row : table.rows)
    if (auto v = money_cell(table_cell(table, row, "月投保金額"))) out.push_back(*v);
  return out;
}

GradeList disaster_grade_values(const GradeList& labour, const GradeList& pension) {
  // Above the labour maximum the disaster wage follows the pension grades.
  GradeList out = labour;
  // The strict comparison with the labour maximum keeps a shared top grade from being added twice.
  // With a labour top of 45,800, pension grades 45,800, 48,200 and 76,500 add only 48,200, the
  // last one being over the cap.
  const std::int64_t top = labour.empty() ? 0 : *std::ranges::max_element(labour);
  for (std::int64_t p : pension)
    if (p > top && p <= kDisasterCap) out.push_back(p);
  return out;
}

// Returns the first grade that reaches the base, which is the smallest one only because the list
// is ascending. A base above the whole list gets the top grade: with 1000, 2000 and 3000, base
// 1500 gives 2000 and base 3500 gives 3000.
Result<std::int64_t> grade_at_or_above(const GradeList& grades, std::int64_t base, std::string_view label) {
  if (grades.empty()) return fail(fmt::format("{}級距表沒有資料", label));
  for (std::int64_t g : grades)
    if (g >= base) return g;
  return grades.back();
}

Result<std::int64_t> wage_allowances_for_month(db::Connection& conn, std::optional<std::int64_t> person_id,
                                               std::string_view month) {
  if (!person_id) return 0;
  // Months are compared as text, which matches calendar order for "YYYY-MM". Both ends are
  // inclusive and an empty to_month leaves the item open-ended; COALESCE turns a person without
  // items into 0.
  return conn.query_value<std::int64_t>(
      "SELECT COALESCE(SUM(amount),0) FROM payroll_recurring_items WHERE person_id=?1 AND kind<>'deduction' AND "
      "counts_as_wage=1 AND from_month<=?2 AND (to_month='' OR to_month>=?2)",
      *person_id, month);
}

Result<ApprovedSource> approved_table_for_grades(db::Connection& conn, std::string_view key, std::string_view month,
                                                 std::string_view label) {
  auto found = approved_source_for_month(conn, key, month);
  if (found) return found;
  // The case is told apart by a phrase in the message of approved_source_for_month, so rewording
  // that message there would silently disable this branch.
  const std::string& text = found.error().message;
  // The form recognises this case by its leading words.
  if (text.find("尚無已核准") != std::string::npos)
    return fail(fmt::format("{}{} 適用的官方{}，先到「薪資設定 → 官方費率與基本工資」同步並核准", "還沒核准 ", month,
                            label));
  // Other errors name the source by its key; this swaps each occurrence for the readable label.
  // The search resumes after the inserted label, so a label containing the key cannot loop
  // forever, and an empty key, which would match everywhere, is skipped.
  std::string named = text;
  for (std::size_t at = named.find(key); !key.empty() && at != std::string::npos;
       at = named.find(key, at + label.size()))
    named.replace(at, key.size(), label);
  return fail(std::move(named));
}

// The newest row starting on or before the date wins, so later minimum wages already entered are
// ignored. No such row is a normal empty result, not an error.
Result<std::optional<MinimumWage>> minimum_wage_on(db::Connection& conn, std::string_view date) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT monthly,hourly FROM payroll_minimum_wages WHERE effective_from<=?1 "
                                        "ORDER BY effective_from DESC LIMIT 1"));
  st.bind_all(date);
  VEKO_TRY_ASSIGN(const bool row, st.step());
  if (!row) return std::optional<MinimumWage>{};
  return std::optional<MinimumWage>(MinimumWage{st.int64(0), st.int64(1)});
}

Result<json> minimum_wage_history(db::Connection& conn) {
  json out = json::array();
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT effective_from,monthly,hourly,source_note FROM "
                                        "payroll_minimum_wages ORDER BY effective_from DESC"));
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.push_back(minimum_wage_row_json(r)); }));
  return out;
}

Result<json> disaster_rate_default_history(db::Connection& conn) {
  json out = json::array();
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT effective_from,rate_bp,source_note FROM "
                                        "payroll_disaster_rate_defaults ORDER BY effective_from DESC"));
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.push_back(disaster_default_row_json(r)); }));
  return out;
}

std::string_view profile_version_columns() {
  return "id,effective_from,base_salary,pay_type,daily_rate,hourly_rate,labor_wage,disaster_wage,health_wage,"
         "pension_wage,health_dependents,tax_dependents,employer_pension_rate,voluntary_pension_rate,"
         "disaster_rate_bp,included,exception_note,monthly_withholding_method,tax_residency,work_time_type,"
         "labor_status,health_status,pension_status,grade_overrides,insured_from";
}

json person_payroll_profile_json(db::Statement& row) {
  json out = json::object();
  for (int i = 0; i < row.column_count(); ++i) {
    const std::string name = sqlite3_column_name(row.raw(), i);
    json value;
    // The branch follows the storage class of the value in this row, not the declared column type,
    // so one column can give an integer in one row and a fraction in another.
    switch (sqlite3_column_type(row.raw(), i)) {
      case SQLITE_NULL: value = nullptr; break;
      case SQLITE_INTEGER: value = row.int64(i); break;
      // Pension rates are percentages such as 6.5.
      case SQLITE_FLOAT: value = row.real(i); break;
      default: value = row.text(i); break;
    }
    if (name == "included" && value.is_number_integer()) value = value.get<std::int64_t>() != 0;
    // Stored as comma-separated text and returned as an array without empty parts: "a,,b" gives
    // ["a","b"] and an empty text gives []. A NULL stays null.
    if (name == "grade_overrides" && value.is_string()) {
      json parts = json::array();
      const std::string text = value.get<std::string>();
      std::size_t start = 0;
      for (;;) {
        const auto comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      value = std::move(parts);
    }
    out[name] = std::move(value);
  }
  return out;
}

Result<std::string> grade_suggestion_json(db::Connection& conn, const GradeQuery& q) {
  const auto wage = read_integer(q.wage);
  if (!wage || *wage < 0 || *wage > 100'000'000) return fail("薪資金額無效");
  std::int64_t allowances = 0;
  // A user number that is blank or not an integer is no error; the suggestion then rests on the
  // wage alone.
  if (const auto user_no = read_integer(q.user_no)) {
    VEKO_TRY_ASSIGN(const auto person, db::person_id_for_user_no(conn, *user_no));
    VEKO_TRY_ASSIGN(allowances, wage_allowances_for_month(conn, person, q.month));
  }
  const bool part_time = q.work_time_type == "part_time";
  VEKO_TRY(validate_month(q.month));
  VEKO_TRY_ASSIGN(const auto labour_src, approved_table_for_grades(conn, "labor_grade", q.month, "勞保投保薪資分級表"));
  VEKO_TRY_ASSIGN(const auto health_src, approved_table_for_grades(conn, "health_grade", q.month, "健保投保金額分級表"));
  VEKO_TRY_ASSIGN(const auto pension_src,
                  approved_table_for_grades(conn, "labor_pension_grade", q.month, "勞退月提繳工資分級表"));

  VEKO_TRY_ASSIGN(const GradeList labour, official_grade_list(labour_src.payload, "月投保薪資"));
  VEKO_TRY_ASSIGN(const OfficialTable health_table, parse_official_csv(health_src.payload));
  const GradeList health = normalise_grade_list(health_grade_values(health_table));
  VEKO_TRY_ASSIGN(const GradeList pension,
                  official_grade_list(pension_src.payload, "月提繳工資金額/月提繳執行業務所得金額"));
  const GradeList disaster = normalise_grade_list(disaster_grade_values(labour, pension));

  json warnings = json::array();
  // The minimum wage is the one in force on the first day of the month; one that starts later in
  // the month has no effect here.
  VEKO_TRY_ASSIGN(const auto minimum, minimum_wage_on(conn, q.month + "-01"));
  if (!minimum) warnings.push_back("尚未設定基本工資參數，級距沒有套用基本工資下限");
  const std::int64_t floor = minimum ? minimum->monthly : 0;
  const std::int64_t wage_base = *wage + allowances;
  const std::int64_t floored = std::max(wage_base, floor);
  if (!labour.empty() && floored > labour.back())
    warnings.push_back("職災級距：勞保上限以上取勞退表同額級距，上限 72,800（待核對官方職災分級表）");

  // Only the labour grade drops the floor for part-time staff. With a base of 12,000 and a minimum
  // of 28,000, a part-timer's labour lookup uses 12,000 while disaster and health use 28,000.
  VEKO_TRY_ASSIGN(const std::int64_t labor_grade, grade_at_or_above(labour, part_time ? wage_base : floored, "勞保"));
  VEKO_TRY_ASSIGN(const std::int64_t disaster_grade, grade_at_or_above(disaster, floored, "職災"));
  VEKO_TRY_ASSIGN(const std::int64_t health_grade, grade_at_or_above(health, floored, "健保"));
  // The pension grade is never raised to the minimum wage.
  VEKO_TRY_ASSIGN(const std::int64_t pension_grade, grade_at_or_above(pension, wage_base, "勞退"));

  json doc = {{"ok", true},
              {"month", q.month},
              {"wage_base", wage_base},
              {"part_time", part_time},
              {"grades",
               {{"labor", labor_grade}, {"disaster", disaster_grade}, {"health", health_grade}, {"pension", pension_grade}}},
              {"sources",
               {{"labor_grade", labour_src.id}, {"health_grade", health_src.id}, {"labor_pension_grade", pension_src.id}}},
              {"warnings", std::move(warnings)},
              {"allowances", allowances}};
  doc["minimum_wage"] = minimum ? json(minimum->monthly) : json(nullptr);
  doc["minimum_hourly_wage"] = minimum ? json(minimum->hourly) : json(nullptr);
  // Three outcomes: false for part-time staff, a real comparison when a minimum is known, and null
  // when none is set and the question has no answer.
  doc["below_minimum_wage"] = part_time ? json(false) : minimum ? json(wage_base < minimum->monthly) : json(nullptr);
  return doc.dump();
}

}  // namespace veko::payroll
