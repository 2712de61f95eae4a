// The scheduling reminders of one person: the planned days of a date range
// checked against the working-time rules in force (day length, weekly hours,
// variable-hour periods, consecutive days, the seven-one rule and the rest
// between two days). Reminders never refuse a save.
// Thread-safety: the pure check holds no state; the full check reads on the
// caller's connection and context.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attendance_compliance/scope.h"
#include "attendance_groups/record.h"
#include "attendance_workbench/documents.h"
#include "attendance_workbench/eval_context.h"
#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_compliance {

struct ComplianceWarning {
  std::string date;  // "YYYY-MM-DD"
  std::string kind, message;
  bool operator==(const ComplianceWarning&) const = default;
};

// The dates a check of first..last has to see under the settings.
std::pair<NaiveDate, NaiveDate> compliance_window(const LabourRuleSettings& s, NaiveDate first, NaiveDate last);

// The reminders of first..last; days[i] is the day of window_start + i, none
// where the person has no day.
std::vector<ComplianceWarning> compliance_warnings(const LabourRuleSettings& s, NaiveDate window_start,
                                                   const std::vector<std::optional<attendance_workbench::Arrangement>>& days,
                                                   NaiveDate first, NaiveDate last);

struct PersonComplianceContext {
  std::int64_t person_id = 0;
  std::uint32_t user_no = 0;
  // Unset: read from the assignment; inner none: no position.
  std::optional<std::optional<std::int64_t>> position;
  std::optional<attendance_groups::AttendanceGroup> group;
  // Unset: read from users.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> employment;
};

// Draft payloads of the schedule being edited, by (person id, date).
using ScheduleDrafts = std::map<std::pair<std::int64_t, std::string>, std::string>;

Result<std::vector<ComplianceWarning>> check_schedule_compliance(db::Connection& conn,
                                                                 attendance_workbench::EvalContext& ctx,
                                                                 const ScheduleDrafts& drafts,
                                                                 const LabourRuleSettings& settings,
                                                                 const ComplianceScope& scope,
                                                                 const PersonComplianceContext& person,
                                                                 NaiveDate first, NaiveDate last, bool include_drafts);

}  // namespace veko::attendance_compliance
