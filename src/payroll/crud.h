// The payroll input tables as the rest of payroll reads them: the person-linked
// tables with their dating column, the JSON forms of recurring items and of the
// two company parameter histories, the recurring-items answer, and the company
// payroll rules (setting payroll_rules_v1) normalised with their defaults.
// Thread-safety: plain reads over the caller's connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::payroll {

// Tables carrying both user_no and a nullable person_id, in the order the
// unattributed-row counts go through them.
struct LegacyPersonTable {
  std::string_view table;
  std::string_view date_column;
  std::string_view time_column;
};
std::span<const LegacyPersonTable> legacy_person_tables();

// Requires: columns id, person_id, user_no, name, kind, label, amount,
// counts_as_wage, prorate_on_partial_month, nhi_company_salary, from_month,
// to_month, note, created_at in this order.
nlohmann::json recurring_item_json(db::Statement& row);
// Requires: columns effective_from, monthly, hourly, source_note.
nlohmann::json minimum_wage_row_json(db::Statement& row);
// Requires: columns effective_from, rate_bp, source_note.
nlohmann::json disaster_default_row_json(db::Statement& row);

// {"ok":true,"items":[...],"suggestions":[...]} for the current holders.
Result<std::string> payroll_recurring_json(db::Connection& conn);

struct RuleLeave {
  std::string_view key;
  std::string_view label;
  bool default_on;
  bool locked;  // leave that by law never touches the attendance bonus
};
std::span<const RuleLeave> rule_leaves();

// The stored rules with every missing or ill-typed key at its default.
Result<nlohmann::json> load_payroll_rules(db::Connection& conn);

}  // namespace veko::payroll
