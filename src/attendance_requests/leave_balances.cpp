/*
 * Works out how many leave days a person may take in a year and how many are taken or waiting. A
 * quota comes from the stored balance row first and from the leave type's settings after that.
 * Usage is summed from the per-day rows of pending and approved requests, and sick leave also
 * takes in the menstrual days above their allowance.
 */
#include "attendance_requests/leave_balances.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "attendance_requests/annual_rules.h"
#include "db/person_link.h"
#include "leave_types/leave_types.h"

namespace veko::requests {
namespace {

// Menstrual days a year before the rest counts as sick leave.
constexpr std::int64_t kMenstrualAllowanceMilli = 3000;

// Thousandths of a day as integers keep floating-point dust out of the comparison with the
// allowance: 2.9999999 becomes 3000.
std::int64_t milli(double days) { return static_cast<std::int64_t>(std::llround(days * 1000.0)); }

}  // namespace

Result<std::optional<std::pair<double, double>>> leave_balance_row(db::Connection& conn, std::int64_t user_no, int year,
                                                                   std::string_view leave_type) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT b.entitled_days,b.carry_days FROM attendance_leave_balances "
                                                    "b WHERE b.user_no=?1 AND {} AND b.year=?2 AND b.leave_type=?3",
                                                    db::active_person_row_filter("b"))));
  st.bind_all(user_no, year, leave_type);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::pair<double, double>>{};
  return std::optional<std::pair<double, double>>(std::pair{st.real(0), st.real(1)});
}

Result<LeaveQuota> leave_quota(db::Connection& conn, std::int64_t user_no, int year, std::string_view leave_type,
                               int rule_code) {
  VEKO_TRY_ASSIGN(auto row, leave_balance_row(conn, user_no, year, leave_type));
  if (row) return LeaveQuota{true, row->first, row->second};
  // Annual leave under rule 1 or 2 without a balance row is limited to 0 days; the leave type's
  // default is not used. Rule 0 goes on to the type.
  if (leave_type == "annual" && rule_code != 0) return LeaveQuota{true, 0, 0};
  VEKO_TRY_ASSIGN(auto type, leave_types::leave_type_by_code(conn, leave_type));
  if (type && type->quota_mode == "fixed_annual") return LeaveQuota{true, type->default_annual_days, 0};
  if (type && type->quota_mode == "earned") return LeaveQuota{true, 0, 0};
  // An unknown type or another quota mode gives limited = false, so the zero days are not a cap.
  return LeaveQuota{};
}

Result<LeaveUsage> leave_usage(db::Connection& conn, std::int64_t user_no, int year, std::string_view leave_type,
                               std::optional<std::int64_t> exclude, int rule_code, int start_month) {
  // Rule 2 shares the statutory window; only rule 1 on annual leave selects the civil one.
  const auto kind = leave_type == "annual" && rule_code == 1 ? AnnualKind::civil : AnnualKind::statutory;
  const auto [first, last] = leave_year_window(kind, start_month, year);
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "SELECT r.status,COALESCE(SUM(d.units),0) FROM attendance_leave_days d JOIN "
                               "attendance_leave_requests r ON r.id=d.request_id WHERE d.user_no=?1 AND {} AND "
                               "d.leave_type=?2 AND d.work_date>=?3 AND d.work_date<=?4 AND r.status IN "
                               "('pending','approved') AND (?5 IS NULL OR r.id<>?5) GROUP BY r.status",
                               db::active_person_row_filter("d"))));
  st.bind_all(user_no, leave_type, first, last, exclude);
  LeaveUsage usage;
  // Grouping gives at most one row per status; a status without rows leaves its total at 0.
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    (r.text(0) == "approved" ? usage.used_days : usage.pending_days) = r.real(1);
  }));
  return usage;
}

Result<LeaveUsage> counted_leave_usage(db::Connection& conn, std::int64_t user_no, int year,
                                       std::string_view leave_type, std::optional<std::int64_t> exclude, int rule_code,
                                       int start_month) {
  VEKO_TRY_ASSIGN(auto usage, leave_usage(conn, user_no, year, leave_type, exclude, rule_code, start_month));
  if (leave_type != "sick") return usage;
  VEKO_TRY_ASSIGN(auto menstrual, leave_usage(conn, user_no, year, "menstrual", exclude, 0, 1));
  // Approved days use up the allowance first. With 2 approved and 2 pending, all is 1000 and
  // approved is -1000, so sick leave gains 0 used and 1 pending. With 4 approved and 1 pending it
  // gains 1 used and 1 pending.
  const std::int64_t all = milli(menstrual.used_days + menstrual.pending_days) - kMenstrualAllowanceMilli;
  const std::int64_t approved = milli(menstrual.used_days) - kMenstrualAllowanceMilli;
  const double extra_used = static_cast<double>(std::max<std::int64_t>(approved, 0)) / 1000.0;
  const double extra_pending =
      std::max(static_cast<double>(std::max<std::int64_t>(all, 0)) / 1000.0 - extra_used, 0.0);
  usage.used_days += extra_used;
  usage.pending_days += extra_pending;
  return usage;
}

std::string balance_as_of_date(int year) {
  std::string first = fmt::format("{:04}-01-01", year);
  std::string today = today_text();
  // Text order equals date order for zero-padded dates. On 2025-06-10, year 2024 gives 2025-06-10
  // and year 2026 gives 2026-01-01.
  return std::max(first, today);
}

}  // namespace veko::requests
