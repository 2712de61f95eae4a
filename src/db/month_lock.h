// The closed-month guard of every dated change to attendance data.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// The code of the closed-month refusal, apart from a database error.
inline constexpr std::string_view kMonthClosed = "month_closed";

// Refuses a date whose month ("YYYY-MM", its first seven bytes) is closed:
// "{month} 已完成月結並鎖定；請由系統管理者重開後再更正資料".
Result<void> ensure_month_open(Connection& conn, std::string_view date_text);

}  // namespace veko::db
