// Lists of dates stored as JSON text (the dates of a partial leave cancellation).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veko {

// The valid "YYYY-MM-DD" texts of a JSON array of texts (each trimmed),
// ascending and without repeats; empty text, anything but an array of texts,
// or an unreadable text gives none.
std::vector<std::string> parse_date_list(std::string_view text);

}  // namespace veko
