// The leave ledger of one person, year and leave type (granted and carried
// days, approved and pending days) and the statutory annual-leave
// entitlement from a hire date. Reads only.
// Thread-safety: functions on the caller's connection; the entitlement is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct LeaveQuota {
  bool limited = false;
  double entitled_days = 0, carry_days = 0;
};

struct LeaveUsage {
  double used_days = 0, pending_days = 0;
};

// (entitled, carried) of the current holder's balance row, none without one.
Result<std::optional<std::pair<double, double>>> leave_balance_row(db::Connection& conn, std::int64_t user_no, int year,
                                                                   std::string_view leave_type);
// `rule_code` 0 statutory, 1 civil, 2 none; only annual leave uses it.
Result<LeaveQuota> leave_quota(db::Connection& conn, std::int64_t user_no, int year, std::string_view leave_type,
                               int rule_code);
// Approved and pending days inside the leave year; `exclude` counts nowhere.
Result<LeaveUsage> leave_usage(db::Connection& conn, std::int64_t user_no, int year, std::string_view leave_type,
                               std::optional<std::int64_t> exclude, int rule_code, int start_month);
// leave_usage, with menstrual days beyond the yearly three added to sick leave.
Result<LeaveUsage> counted_leave_usage(db::Connection& conn, std::int64_t user_no, int year,
                                       std::string_view leave_type, std::optional<std::int64_t> exclude, int rule_code,
                                       int start_month);
// The later of January 1 of the year and today, as "YYYY-MM-DD".
std::string balance_as_of_date(int year);

// Step 0 is the hire date plus 6 months, step n the hire date plus 12n months,
// the day clamped to the month's end; none past the representable dates.
std::optional<NaiveDate> service_step_date(NaiveDate hire, int step);
// Statutory days granted in the calendar year under the anniversary system.
double annual_leave_days_anniversary(NaiveDate hire, int year);
// Statutory days of the calendar year, each service year's grant spread over
// its days; rounded to 0.01.
double annual_leave_days_calendar(NaiveDate hire, int year);

}  // namespace veko::requests
