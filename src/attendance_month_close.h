// Month close of the attendance engine, as far as punch storage meets it: a
// punch that arrives for a work month that has a closed version is recorded
// in attendance_period_changes, to be taken in by the next close of that month.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

// The work month ("YYYY-MM") of a punch: up to the cutoff (compared as text) it
// still belongs to the day before; none when the date cannot be placed.
std::optional<std::string> punch_work_month(std::string_view date, std::string_view time, std::string_view cutoff);

// The stored day cutoff text, "03:59" without one.
Result<std::string> stored_day_cutoff(db::Connection& conn);

// Runs inside the caller's transaction. A date or time that cannot be placed
// in a month is skipped.
Result<void> note_late_punch_for_closed_month(db::Connection& conn, std::int64_t user_no, std::string_view date,
                                              std::string_view time, std::string_view source);

}  // namespace veko
