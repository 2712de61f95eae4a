// The month overview: one line per person with a coded cell for every date of
// the month and the person's month totals. The month's people form one fixed
// list by name, paged by 100, so every line of a page carries all its dates;
// each date asks the day board once for exactly the page's people.
// Thread-safety: the caller's connection, one thread.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_roster {

// The cell code of one board row; `past` is today or earlier.
std::string month_cell_code(const nlohmann::json& row, bool past);

Result<std::string> month_matrix(db::Connection& conn, const std::string& month, const std::string& name_filter,
                                 std::size_t page);

}  // namespace veko::attendance_roster
