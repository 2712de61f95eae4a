// The two evaluated-day views written as answer text: the daily page of all
// people on one date (the day board) and one person's month, last date first.
// Both open an evaluation-cache scope for their whole work.
// Thread-safety: the caller's connection, one thread.
#pragma once

#include <cstdint>
#include <string>

#include "attendance_roster/day_roster.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_roster {

// The day board of q.date as {"ok","date","period_closed","total","matched_total","page","page_size","summary","rows"}.
Result<std::string> workbench_daily_page(db::Connection& conn, const RosterQuery& q);

// The board with no department, as the day views and the exception lists read it.
Result<std::string> daily_board_page(db::Connection& conn, const std::string& date, const std::string& name_filter,
                                     const std::string& row_filter, std::size_t page,
                                     std::optional<std::int64_t> team_account, bool finished);

// The day board of a date over all people, first page; its `summary` feeds the overview.
Result<std::string> attendance_daily_summary(db::Connection& conn, const std::string& date);

Result<std::string> person_month_days(db::Connection& conn, std::uint32_t user_no, const std::string& month);

}  // namespace veko::attendance_roster
