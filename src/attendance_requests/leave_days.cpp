// Whether a checked leave plan may be filed.
#include <fmt/format.h>

#include <map>

#include "attendance_requests/annual_rules.h"
#include "attendance_requests/leave_requests.h"
#include "attendance_requests/leave_validation.h"
#include "db/month_lock.h"
#include "db/person_link.h"

namespace veko::requests {
namespace {

// Units are summed as doubles, so a total within this distance of zero counts as zero.
constexpr double kUnitEpsilon = 0.0001;

// Holds menstrual leave to one day per calendar month, counting pending and approved days already
// stored. The plan is grouped by the YYYY-MM part of each date, so 31 March and 1 April with 1
// unit each are tested as two months and can both pass.
Result<void> check_menstrual_months(db::Connection& conn, std::int64_t user_no, const LeavePreview& p) {
  std::map<std::string, double> by_month;
  for (const auto& d : p.days) by_month[d.work_date.substr(0, 7)] += d.units;
  const std::string sql = fmt::format(
      "SELECT COALESCE(SUM(d.units),0) FROM attendance_leave_days d JOIN attendance_leave_requests r ON "
      "r.id=d.request_id WHERE d.user_no=?1 AND {} AND d.leave_type='menstrual' AND d.work_date>=?2 AND "
      "d.work_date<=?3 AND r.status IN ('pending','approved')",
      db::active_person_row_filter("d"));
  for (const auto& [month, units] : by_month) {
    // Dates compare as text, so the -31 bound also covers short months: 2025-02-28 sorts before
    // 2025-02-31.
    VEKO_TRY_ASSIGN(double held, conn.query_value<double>(sql, user_no, month + "-01", month + "-31"));
    if (held + units > 1.0001) return fail(fmt::format("{} 生理假每月上限 1 日（超出部分請改請病假）", month));
  }
  return {};
}

// Sends the plan to the balance that pays for it: comp_off to its own check, annual to the years
// of the applicant's annual rule, the rest to calendar years. The request has no row yet, hence
// std::nullopt for the one to exclude.
Result<void> check_balances(db::Connection& conn, std::int64_t user_no, std::string_view leave_type,
                            const LeavePreview& p) {
  std::vector<std::pair<std::string, double>> days;
  for (const auto& d : p.days) days.emplace_back(d.work_date, d.units);
  if (leave_type == "comp_off") return check_comp_off_request(conn, user_no, std::nullopt, days);
  if (leave_type == "annual") {
    VEKO_TRY_ASSIGN(auto span, check_annual_leave_rule_span(conn, user_no, days));
    for (const auto& [year, units] : span.units_by_year)
      VEKO_TRY(check_leave_quota(conn, user_no, year, leave_type, std::nullopt, units,
                                 static_cast<int>(span.rule.kind), span.rule.start_month));
    return {};
  }
  std::map<int, double> by_year;
  // A plan over New Year draws on two quotas: 31 December counts for the old year, 1 January for
  // the new one.
  for (const auto& d : p.days) by_year[std::stoi(d.work_date.substr(0, 4))] += d.units;
  for (const auto& [year, units] : by_year)
    VEKO_TRY(check_leave_quota(conn, user_no, year, leave_type, std::nullopt, units, 0, 1));
  return {};
}

// Refuses a date that clashes with a pending or approved leave. A full day on either side clashes
// with anything; otherwise slots are half-open, so 1-4 beside 4-8 passes while 1-5 beside 4-8 is
// refused.
Result<void> check_overlaps(db::Connection& conn, std::int64_t user_no, std::string_view duration_kind,
                            const LeavePreview& p) {
  const std::string sql = fmt::format(
      "SELECT d.slot_start,d.slot_end,r.duration_kind FROM attendance_leave_days d JOIN attendance_leave_requests r "
      "ON r.id=d.request_id WHERE d.user_no=?1 AND {} AND d.work_date=?2 AND r.status IN ('pending','approved')",
      db::active_person_row_filter("d"));
  for (const auto& d : p.days) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
    st.bind_all(user_no, d.work_date);
    bool conflict = false;
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      conflict = conflict || r.text(2) == "full_day" || duration_kind == "full_day" ||
                 (d.slot_start < r.int64(1) && d.slot_end > r.int64(0));
    }));
    if (conflict) return fail(fmt::format("{} 已有時段重疊的待覆核或已核准請假", d.work_date));
  }
  return {};
}

}  // namespace

// Must run before the plan's day rows are inserted, or the plan would count against its own
// balance and overlap itself.
Result<void> compute_leave_days(db::Connection& conn, std::int64_t user_no, std::string_view leave_type,
                                std::string_view duration_kind, const LeavePreview& preview) {
  if (preview.total_units <= kUnitEpsilon) return fail("所選日期皆為休息日或假日，實際扣 0 天，無須請假");
  for (const auto& d : preview.days) VEKO_TRY(db::ensure_month_open(conn, d.work_date));
  if (leave_type == "menstrual") VEKO_TRY(check_menstrual_months(conn, user_no, preview));
  VEKO_TRY(check_balances(conn, user_no, leave_type, preview));
  return check_overlaps(conn, user_no, duration_kind, preview);
}

}  // namespace veko::requests
