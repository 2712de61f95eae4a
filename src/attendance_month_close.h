// Closed attendance months outside the close itself: a punch that arrives for
// a work month that has a closed version is recorded in
// attendance_period_changes, to be taken in by the next close of that month; a
// sealed snapshot is read back only when its digest still matches; and the
// acknowledged exception kinds of a person-day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <vector>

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

// The snapshot text exactly as stored: "找不到月結快照", or
// "月結快照完整性驗證失敗，請保留資料並聯絡管理者" when its digest differs.
Result<std::string> load_period_close_snapshot(db::Connection& conn, std::int64_t close_id);

// The kinds validly acknowledged on the one row of a person-day; none unless
// exactly one row is given.
Result<std::vector<std::string>> acknowledged_day_kinds(db::Connection& conn, const std::vector<nlohmann::json>& rows,
                                                        std::int64_t person_id);

// "H:M" with signed parts, no range check: hours × 60 + minutes.
std::optional<std::int64_t> split_clock_minutes(std::string_view text);

}  // namespace veko
