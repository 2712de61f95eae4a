// The two sort orders of people lists: `people_strokes` (Chinese names by total
// stroke count, then code point) and `people_natural` (digit runs by value,
// ASCII letters without case). Both take raw UTF-8; invalid bytes compare as
// U+FFFD. Pure functions over read-only data: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// (stroke count, code point); 255 for characters without a recorded count.
std::pair<int, char32_t> stroke_key(char32_t c);

// <0, 0, >0 as a before, equal to, or after b.
int compare_strokes(std::string_view a, std::string_view b);
int natural_compare(std::string_view a, std::string_view b);

// One room of the devices overview, ordered by the rooms layout: listed floors
// first in list order, then unlisted floors naturally with "未分樓層" last; within
// a floor, listed room keys in list order, then by room text and key.
struct RoomEntry {
  std::string floor, room, key;
};
int compare_room_entries(const RoomEntry& a, const RoomEntry& b,
                         const std::vector<std::string>& floor_order,
                         const std::vector<std::string>& room_order);

// Registers both collations on the connection.
Result<void> register_people_collations(Connection& conn);

}  // namespace veko::db
