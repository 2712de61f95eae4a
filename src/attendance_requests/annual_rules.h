// Annual-leave rules: the company-wide annual-leave mode, the rule in force for
// a person on a date or for a leave year (statutory, civil with its start
// month, or none, from the person's attendance group), the leave year of a
// date with its window and label, the civil-service day scale, and the check
// that refuses an annual leave spanning a change of rule.
// Thread-safety: an AnnualRuleContext belongs to one check on one thread; the
// functions work on the caller's connection.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "attendance_groups/resolution.h"
#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

enum class AnnualKind { statutory = 0, civil = 1, none = 2 };

struct AnnualRule {
  AnnualKind kind = AnnualKind::statutory;
  int start_month = 1;  // civil only
  bool operator==(const AnnualRule&) const = default;
};

struct AnnualRuleContext {
  struct Person {
    std::int64_t person_id = 0;
    std::string employment_start, employment_end;  // trimmed, "" when unset
  };
  bool has_special_rules = false;
  std::string earliest_history_date;
  std::unordered_map<std::int64_t, Person> people;  // by user number
  attendance_groups::GroupResolutionCache groups;
};

// "anniversary" only when stored exactly so; else "calendar".
Result<std::string> annual_leave_mode(db::Connection& conn);

Result<AnnualRuleContext> annual_rule_context(db::Connection& conn);
Result<AnnualRule> annual_rule_on(AnnualRuleContext& context, db::Connection& conn, std::int64_t user_no,
                                  std::string_view date);
Result<AnnualRule> annual_rule_for_year(AnnualRuleContext& context, db::Connection& conn, std::int64_t user_no,
                                        int year);

int leave_year_of(AnnualKind kind, int start_month, NaiveDate date);
// First and last date of the leave year, "YYYY-MM-DD".
std::pair<std::string, std::string> leave_year_window(AnnualKind kind, int start_month, int year);
// "2025 學年度（2025/08/01～2026/07/31）" under a civil rule not starting in
// January, else "2025 年".
std::string leave_year_label(AnnualKind kind, int start_month, int year);
// Days of the civil-service scale for a hire date "YYYY-MM-DD" on the first of
// the start month in `year`; 0 for an unreadable or later hire date.
double civil_annual_days(std::string_view hire_date, int start_month, int year);

struct AnnualSpan {
  AnnualRule rule;
  std::map<int, double> units_by_year;  // leave year -> units
};
// Refuses a request whose (date, units) fall under different rules; else the
// rule of the last date and the units per leave year.
Result<AnnualSpan> check_annual_leave_rule_span(db::Connection& conn, std::int64_t user_no,
                                                const std::vector<std::pair<std::string, double>>& days);

}  // namespace veko::requests
