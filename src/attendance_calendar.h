// The attendance calendar exceptions (table attendance_calendar): a future date
// marked holiday, working day, rest day or a given shift. Dates of today and
// earlier are refused, so attendance history is never rewritten.
// Plain functions over the caller's connection; they join its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_calendar {

// `today` is the local date (UTC+8).
Result<void> save_calendar_exception(db::Connection& conn, std::string_view date, std::string_view kind,
                                     std::optional<std::int64_t> shift_id, std::string_view name, NaiveDate today);
Result<void> delete_calendar_exception(db::Connection& conn, std::string_view date, NaiveDate today);

}  // namespace veko::attendance_calendar
