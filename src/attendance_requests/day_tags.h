// Day tag kinds (setting attendance_day_tag_kinds) and the day tags of a date
// range, as the day evaluation reads them.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_requests {

struct DayTagKind {
  std::string code, label, action;  // action: "deduct", "duty", "count" or "exempt"
  std::int64_t minutes = 0;
  bool enabled = true;
  bool operator==(const DayTagKind&) const = default;
};

// A JSON array of kinds; code, label and action are required.
Result<std::vector<DayTagKind>> parse_day_tag_kinds(std::string_view text);
// The stored kinds in stored order; an absent or unreadable setting gives none.
Result<std::vector<DayTagKind>> load_day_tag_kinds(db::Connection& conn);

// (user number, date) -> the tags of the current holder, for first..last and
// optionally one user number.
using DayTagMap = std::map<std::pair<std::uint32_t, std::string>, std::vector<std::string>>;
Result<DayTagMap> day_tags_in_range(db::Connection& conn, std::string_view first, std::string_view last,
                                    std::optional<std::uint32_t> user_no);

}  // namespace veko::attendance_requests
