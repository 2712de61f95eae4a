// Clock times of input: "H:M" read into minutes after midnight.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veko {

// Blanks around the text are ignored; two runs of decimal digits around the
// first colon, hour 0..23 and minute 0..59 ("9:05" passes).
std::optional<std::int64_t> parse_hhmm_minutes(std::string_view text);

}  // namespace veko
