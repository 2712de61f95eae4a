// Insured-grade suggestions for a wage: the labour, occupational-disaster,
// health and pension grades of the approved official tables in force for a
// month, raised to the monthly minimum wage where the law floors them; the
// minimum wage in force on a date, the two company parameter histories and the
// JSON form of a person's pay-terms versions. Writes nothing.
// Thread-safety: plain reads over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"
#include "payroll/tables_parse.h"
#include "payroll_sources.h"

namespace veko::payroll {

using GradeList = std::vector<std::int64_t>;

GradeList normalise_grade_list(GradeList amounts);
Result<GradeList> official_grade_list(std::string_view payload, std::string_view member);
GradeList health_grade_values(const OfficialTable& table);
GradeList disaster_grade_values(const GradeList& labour, const GradeList& pension);
Result<std::int64_t> grade_at_or_above(const GradeList& grades, std::int64_t base, std::string_view label);

Result<std::int64_t> wage_allowances_for_month(db::Connection& conn, std::optional<std::int64_t> person_id,
                                               std::string_view month);
Result<ApprovedSource> approved_table_for_grades(db::Connection& conn, std::string_view key, std::string_view month,
                                                 std::string_view label);

struct MinimumWage {
  std::int64_t monthly = 0;
  std::int64_t hourly = 0;
};
Result<std::optional<MinimumWage>> minimum_wage_on(db::Connection& conn, std::string_view date);
Result<nlohmann::json> minimum_wage_history(db::Connection& conn);
Result<nlohmann::json> disaster_rate_default_history(db::Connection& conn);

// Requires: the columns of live_payroll_profiles selected by name in the order
// of profile_version_columns().
std::string_view profile_version_columns();
nlohmann::json person_payroll_profile_json(db::Statement& row);

struct GradeQuery {
  std::string month;
  std::string wage;
  std::string user_no;
  std::string work_time_type;
};
// The suggestion document, or the first failing check's text.
Result<std::string> grade_suggestion_json(db::Connection& conn, const GradeQuery& query);

}  // namespace veko::payroll
