// The month page of all staff or of one approver's team: raw punch counts per
// person by attendance date, and the month's waiting requests.
// Thread-safety: the caller's connection, one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_roster {

Result<std::string> month_page(db::Connection& conn, const std::string& month, const std::string& name_filter,
                               std::size_t page, std::optional<std::int64_t> team_account);

// The newest 200 (date, person) punch summaries, as a bare JSON array.
Result<std::string> recent_punch_summary(db::Connection& conn);

}  // namespace veko::attendance_roster
