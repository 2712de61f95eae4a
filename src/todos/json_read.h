// Reading the JSON answers that feed the to-do builders and the home cards:
// members that may be absent or of another type read as empty values, and the
// stored time texts of the database read as instants. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/datetime.h"

namespace veko::todos {

// The text of a member; empty when absent or not a text.
std::string json_text_member(const nlohmann::json& v, std::string_view name);
// A member as an integer: numbers cut toward zero, texts read as decimals,
// booleans 0 or 1, anything else 0.
std::int64_t json_integer_member(const nlohmann::json& v, std::string_view name);
// The elements of an array member; none otherwise.
std::vector<nlohmann::json> json_array_member(const nlohmann::json& v, std::string_view name);

// A stored time ("YYYY-MM-DD HH:MM:SS" as UTC, with T or a trailing " UTC", or an
// RFC 3339 text) as its UTC instant; none when it does not read.
std::optional<NaiveDateTime> parse_stored_time(std::string_view text);
// A UTC instant as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_text(const NaiveDateTime& utc);
// A stored time in local time "%Y/%m/%d %H:%M:%S"; an unreadable text trimmed, "—" when empty.
std::string display_time(std::string_view text);

}  // namespace veko::todos
