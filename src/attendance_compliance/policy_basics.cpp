/*
 * Range-checks four values and stores each as text under its own setting key; if a write fails
 * midway, undoing the earlier ones is left to the caller's transaction.
 */
#include "attendance_compliance/policy_basics.h"

#include <fmt/format.h>

#include "clock/hhmm.h"
#include "db/settings.h"

namespace veko::attendance_compliance {

Result<void> save_policy_basics(db::Connection& conn, std::string_view cutoff, std::int64_t leave_day_minutes,
                                std::int64_t warning_min_rest_minutes, std::int64_t warning_max_consecutive_days) {
  const auto minutes = parse_hhmm_minutes(cutoff);
  if (!minutes) return fail("換日時間請使用 00:00 至 23:59");
  if (leave_day_minutes < 60 || leave_day_minutes > 1440) return fail("假別額度換算工時需介於 60 至 1440 分鐘");
  // 0 is accepted here and for the days below: the schedule check skips a threshold of 0.
  if (warning_min_rest_minutes < 0 || warning_min_rest_minutes > 1440)
    return fail("班表間隔提醒門檻需介於 0 至 1440 分鐘");
  if (warning_max_consecutive_days < 0 || warning_max_consecutive_days > 31)
    return fail("連續排班提醒門檻需介於 0 至 31 天");
  // Written from the parsed minutes, so the stored form is uniform: 239 gives 239 / 60 = 3 and 239
  // % 60 = 59, hence "03:59".
  VEKO_TRY(db::write_setting(conn, "attendance_day_cutoff", fmt::format("{:02}:{:02}", *minutes / 60, *minutes % 60)));
  VEKO_TRY(db::write_setting(conn, "attendance_leave_day_minutes", std::to_string(leave_day_minutes)));
  VEKO_TRY(db::write_setting(conn, "attendance_warning_min_rest_minutes", std::to_string(warning_min_rest_minutes)));
  VEKO_TRY(db::write_setting(conn, "attendance_warning_max_consecutive_days",
                             std::to_string(warning_max_consecutive_days)));
  return {};
}

}  // namespace veko::attendance_compliance
