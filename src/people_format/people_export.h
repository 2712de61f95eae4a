// The people list as the page shows it (same search, filters and order) turned
// into a table of the chosen columns for a spreadsheet or CSV download. Reads
// only; thread-safe per connection.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::people_format {

using QueryParams = std::map<std::string, std::string, std::less<>>;
using PeopleTable = std::vector<std::vector<std::string>>;

std::string query_param_or(const QueryParams& params, std::string_view key, std::string_view fallback);
// Unsigned 32-bit decimal (optional leading "+"); 0 when absent or unreadable.
std::uint32_t query_param_u32(const QueryParams& params, std::string_view key);

// The first row holds the labels. `scenario` is the setting usage_scenario.
Result<PeopleTable> export_people_list(db::Connection& conn, const QueryParams& params, bool may_see_access,
                                       std::string_view scenario);

Result<std::vector<std::string>> query_text_column(db::Connection& conn, std::string_view sql);

}  // namespace veko::people_format
