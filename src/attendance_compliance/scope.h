// The labour-rule settings that steer the scheduling reminders and the scope
// of those reminders when attendance groups do not decide it, with the one-line
// summary of who gets reminders.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_compliance {

struct LabourRuleSettings {
  std::string variable_hours = "none";  // "none", "2w", "4w", "8w"
  std::int64_t min_rest_minutes = 660;
  std::int64_t max_consecutive_days = 6;
  std::string variable_start = "2026-01-05";
};
Result<LabourRuleSettings> load_labour_rule_settings(db::Connection& conn);

struct ComplianceScope {
  std::string scope = "all";  // "all", "only_positions", "exclude_positions", "none"
  std::vector<std::int64_t> position_ids, include_person_ids, exclude_person_ids;
};
Result<ComplianceScope> load_compliance_scope(db::Connection& conn);

// Whether the global scope gives the person reminders: the exclude list, then
// the include list, then the scope by the person's position (none when unknown).
bool scope_includes_person(const ComplianceScope& scope, std::int64_t person_id, std::optional<std::int64_t> position);
// The same, with the position read from the person's assignment.
Result<bool> person_in_compliance_scope(db::Connection& conn, const ComplianceScope& scope, std::int64_t person_id);

Result<std::string> compliance_scope_summary(db::Connection& conn, const ComplianceScope& scope);

// The stored setting, or `fallback` when the key is absent.
Result<std::string> stored_or(db::Connection& conn, const char* key, std::string fallback);

// A whole signed decimal integer (no blanks), else none.
std::optional<std::int64_t> read_signed(const std::string& text);

}  // namespace veko::attendance_compliance
