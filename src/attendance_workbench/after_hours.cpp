/*
 * Turns one day's inputs into credited minutes and a shortfall. Early returns settle the days
 * without a quota to evaluate, leaving the result at its defaults. After that the out punch is
 * measured against the shift's moved end, and credit and shortfall are decided separately, so a
 * day can carry both.
 */
#include "attendance_workbench/after_hours.h"

#include <fmt/format.h>

#include <algorithm>

namespace veko::attendance_workbench {

AfterHoursResult after_hours_quota(const AfterHoursInputs& in) {
  AfterHoursResult r;
  const std::int64_t q = std::max<std::int64_t>(0, in.quota);
  if (q < 1 || !in.last_shift || in.last_shift->segments.empty()) return r;
  const std::int64_t last_end = in.last_shift->segments.back().end;
  const std::int64_t e = last_end + in.end_shift;
  // Leave over the end of the day releases the quota.
  for (const auto& l : in.leave)
    if (l.start < e && l.end >= last_end) return r;
  if (in.exempt_tag) return r;
  if (in.exemption) {
    r.exempt_by_request = true;
    return r;
  }
  r.applies = true;
  if (!in.last_out) return r;
  const std::int64_t o = *in.last_out;
  // With e 1080, quota 60 and an out punch at 1110, 1140 - 1110 leaves 30. A punch before e counts
  // as e, so the shortfall stays within 0 to the quota.
  const std::int64_t shortfall = std::max<std::int64_t>(0, e + q - std::max(o, e));
  const std::int64_t grace = in.last_shift->early_grace;
  std::optional<std::int64_t> credit_end;
  if (in.last_status == "已完成") {
    if (in.full_only) {
      if (o > e && grace >= shortfall) credit_end = e + q;
    } else {
      credit_end = std::min(std::max(o, e), e + q);
    }
  }
  if (credit_end) {
    std::int64_t overtime = 0;
    // Approved overtime inside the credited stretch is taken off so that the same minutes are not
    // counted twice.
    for (const auto& a : in.approved_overtime)
      overtime += std::max<std::int64_t>(0, std::min(a.end, *credit_end) - std::max(a.start, e));
    r.credited = std::max<std::int64_t>(0, *credit_end - e - overtime);
  }
  if (in.now >= e + q && in.required && grace < shortfall) {
    r.shortfall = shortfall;
    if (shortfall >= 1) r.flag = fmt::format("固定加班未滿 {} 分", shortfall);
  }
  return r;
}

std::optional<std::int64_t> after_hours_window_end(std::int64_t quota, const Shift& last_shift) {
  if (quota < 1 || last_shift.segments.empty() || last_shift.window >= quota) return std::nullopt;
  return last_shift.segments.back().end + last_shift.flex + quota;
}

}  // namespace veko::attendance_workbench
