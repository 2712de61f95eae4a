// The import template workbook: a header row of the scenario's column names
// with drop-down lists of the organisation's departments, positions, status
// words and person kinds, a sheet describing each column, and the options
// sheet the lists refer to. Reads the database; thread-safe per connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::people_import {

inline constexpr std::string_view kTemplateName = "people_template.xlsx";

// The header row of the sheet "人員" for `scenario` (usage_scenario).
std::vector<std::string> template_headers(std::string_view scenario);

// The workbook bytes.
Result<std::string> people_import_template(db::Connection& conn, std::string_view scenario);

}  // namespace veko::people_import
