/*
 * Reads one person's overtime totals and monthly cap for a work date, sharing one context between
 * both reads. A failed legal-limits read is tolerated, but a failed cap read fails the whole call.
 */
#include "attendance_requests/queue_inbox_overtime.h"

#include "attendance_requests/overtime_caps.h"

namespace veko::requests {

Result<OvertimeFigures> overtime_row_figures(db::Connection& conn, std::int64_t user_no, std::string_view work_date) {
  OvertimeCapContext ctx;
  OvertimeFigures out;
  if (auto legal = overtime_legal_limits(ctx, conn, user_no, work_date)) {
    out.month_hours = legal->month_hours;
    out.three_month_hours = legal->three_month_hours;
    out.cap_warning = legal->warning;
  }
  VEKO_TRY_ASSIGN(const auto cap, overtime_monthly_cap(ctx, conn, user_no, work_date, 0));
  if (cap) out.ot_cap = overtime_quota_summary(*cap);
  return out;
}

}  // namespace veko::requests
