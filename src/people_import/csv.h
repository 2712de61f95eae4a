// The one CSV reader of every import: strict about quotes, lenient about the
// rest (comma only, CR, LF or CR LF row ends, cells kept exactly as written).
// Knows nothing of columns; callers map cells to fields. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko::people_import {

// One header row and 50,000 data rows.
inline constexpr std::size_t kCsvRowLimit = 50001;

using CsvRow = std::vector<std::string>;

// Requires: `text` is UTF-8 (already decoded by the caller).
Result<std::vector<CsvRow>> parse_csv_text(std::string_view text);

// Trims Unicode white space (not only ASCII) at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace veko::people_import
