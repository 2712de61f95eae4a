#include "attendance_month_close.h"

#include "clock/datetime.h"
#include "clock/datetime_text.h"

namespace veko {

std::optional<std::string> punch_work_month(std::string_view date, std::string_view time, std::string_view cutoff) {
  if (time <= cutoff) {
    auto d = parse_ymd(date);
    if (!d) return std::nullopt;
    auto prev = date_pred(*d);
    if (!prev) return std::nullopt;
    return write_date(*prev).substr(0, 7);
  }
  if (date.size() < 7) return std::nullopt;
  const std::string_view month = date.substr(0, 7);
  for (unsigned char c : month)
    if (c >= 0x80) return std::nullopt;  // the seventh byte could split a character
  return std::string(month);
}

Result<std::string> stored_day_cutoff(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto stored,
                  conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key='attendance_day_cutoff'"));
  return stored.value_or("03:59");
}

Result<void> note_late_punch_for_closed_month(db::Connection& conn, std::int64_t user_no, std::string_view date,
                                              std::string_view time, std::string_view source) {
  VEKO_TRY_ASSIGN(const std::string cutoff, stored_day_cutoff(conn));
  const auto month = punch_work_month(date, time, cutoff);
  if (!month) return {};
  VEKO_TRY_ASSIGN(auto closed, conn.query_value<std::int64_t>(
                                   "SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE month=?1 AND "
                                   "status='closed')",
                                   *month));
  if (!closed) return {};
  VEKO_TRY(conn.execute(
      "INSERT INTO attendance_period_changes(month,user_no,punch_date,punch_time,source) VALUES(?1,?2,?3,?4,?5)",
      *month, user_no, date, time, source));
  return {};
}

}  // namespace veko
