// Requests that need someone to step in: waiting too long (counted in working
// days), a step nobody can sign, a signer's account disabled, every signer on
// leave today, or the final review by attendance staff. The working calendar,
// the overdue rule and the active-step map also flag late items in the inbox
// and the approver queues.
// Thread-safety: reads on the caller's connection; the calendar is a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/request_workflows_steps.h"
#include "db/sqlite.h"

namespace veko::requests {

struct WorkingCalendar {
  std::unordered_set<std::int32_t> working;      // day numbers made working days
  std::unordered_set<std::int32_t> non_working;  // holidays and rest days
};

// holiday_dates are non-working; attendance_calendar "workday"/"shift" entries
// are working and "holiday"/"rest" entries non-working.
Result<WorkingCalendar> working_calendar(db::Connection& conn);
// An extra working date wins over a holiday; otherwise Monday to Friday.
bool is_working_day(const WorkingCalendar& calendar, NaiveDate date);
// Whether at least `days` (at least 1) working days of time have passed from
// `since` to `now`; time on non-working days never counts. An unreadable
// `since` is never overdue.
bool is_overdue(const WorkingCalendar& calendar, std::string_view since, const NaiveDateTime& now, int days);

// The current local (UTC+8) date and time.
Result<NaiveDateTime> local_now();

using ActiveSteps = std::map<std::pair<std::string, std::int64_t>, db::RequestStep>;
// (kind, request id) -> its active step (the lowest numbered when several).
Result<ActiveSteps> active_steps_by_request(db::Connection& conn);

// A JSON array: one object per pending request that needs attention,
// with "attention" one of stage2, unassigned, step_unassigned, step_disabled,
// approver_on_leave, overdue.
Result<nlohmann::json> stuck_requests(db::Connection& conn);

}  // namespace veko::requests
