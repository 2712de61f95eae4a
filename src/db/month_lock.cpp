#include "db/month_lock.h"

#include <fmt/format.h>

namespace veko::db {

Result<void> ensure_month_open(Connection& conn, std::string_view date_text) {
  // The month is the first seven bytes; they must end on a whole character.
  if (date_text.size() < 7 || (date_text.size() > 7 && (static_cast<unsigned char>(date_text[7]) & 0xC0) == 0x80))
    return fail("日期格式無效");
  const std::string_view month = date_text.substr(0, 7);
  VEKO_TRY_ASSIGN(bool closed, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE "
                                                      "month=?1 AND status='closed')",
                                                      month));
  if (closed) return fail(fmt::format("{} 已完成月結並鎖定；請由系統管理者重開後再更正資料", month), std::string(kMonthClosed));
  return {};
}

}  // namespace veko::db
