// How much overtime a person claims against two limits: the monthly cap of
// the person's attendance group (fixed minutes, or minutes per scheduled
// workday; warn or block) and the statutory 46/54-hour month and 138-hour
// three-month limits. Pending and approved requests of the person currently
// holding the number count.
// Thread-safety: an OvertimeCapContext belongs to one call on one thread; it
// caches what it read for that call only, so a request filed meanwhile is
// seen by the next call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "attendance_groups/record.h"
#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct OvertimeCapContext {
  std::map<std::int64_t, std::optional<std::int64_t>> person_of_user;
  std::map<std::pair<std::int64_t, std::string>, std::optional<attendance_groups::AttendanceGroup>> group_of;
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> month_minutes;  // (user_no, "YYYY-MM")
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> workdays;       // (person, "YYYY-MM")
  // Months inside this range without an entry count 0 minutes without a query.
  std::optional<std::pair<std::string, std::string>> preloaded;
};

struct OvertimeCap {
  std::optional<std::int64_t> workdays;  // per-workday mode only
  std::string mode;
  std::int64_t limit_minutes = 0, used_minutes = 0;
  bool block = false;
};

struct LegalOvertimeHours {
  double month_hours = 0, three_month_hours = 0;
  std::string warning;
};

// "HH:MM" (a one-digit hour passes) into minutes after midnight.
std::optional<std::int64_t> overtime_clock_minutes(std::string_view text);
// end − start, plus a day when the end is not after the start.
std::optional<std::int64_t> overtime_span_minutes(std::string_view start, std::string_view end);

// "YYYY-MM" of the date's month moved by `months`.
std::string shift_month_label(NaiveDate date, int months);
// Hours rounded half away from zero to two decimals, as the answers show them.
double hours_2dp(double hours);
// Minutes as hours with one decimal, shortest form: 480 "8", 450 "7.5".
std::string format_hours_1dp(std::int64_t minutes);

// Fills the minutes of every (user, month) from `first_month` to `last_month`
// ("YYYY-MM") with one query and marks the range preloaded.
Result<void> preload_overtime_months(OvertimeCapContext& ctx, db::Connection& conn, std::string_view first_month,
                                     std::string_view last_month);
Result<std::int64_t> overtime_month_minutes(OvertimeCapContext& ctx, db::Connection& conn, std::int64_t user_no,
                                            const std::string& month);

// None when the person's group sets no cap (or, per workday, the month has
// no counted workday). `extra_minutes` count as used.
Result<std::optional<OvertimeCap>> overtime_monthly_cap(OvertimeCapContext& ctx, db::Connection& conn,
                                                        std::int64_t user_no, std::string_view date,
                                                        std::int64_t extra_minutes);
Result<LegalOvertimeHours> overtime_legal_limits(OvertimeCapContext& ctx, db::Connection& conn, std::int64_t user_no,
                                                 std::string_view date);

// "本月加班已 {}／上限 {} 小時" with the workday and excess notes.
std::string overtime_quota_text(const OvertimeCap& cap);
nlohmann::json overtime_quota_summary(const OvertimeCap& cap);

// The cap of the work date's month in a fresh context.
Result<std::optional<OvertimeCap>> overtime_cap_for_request(db::Connection& conn, std::int64_t user_no,
                                                            std::string_view work_date, std::int64_t extra_minutes);

}  // namespace veko::requests
