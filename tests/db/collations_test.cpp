#include "db/collations.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "raw_db.h"

namespace veko::db {
namespace {

int sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(Collations, StrokeCounts) {
  const std::pair<char32_t, int> cases[] = {
      {U'一', 1},  {U'人', 2},  {U'王', 4},  {U'林', 8},  {U'陳', 10}, {U'張', 11},  {U'黃', 12},
      {U'劉', 15}, {U'龘', 48}, {U'𪚥', 64}, {U'A', 255}, {U'7', 255}, {U'。', 255},
  };
  for (const auto& [c, strokes] : cases) {
    EXPECT_EQ(stroke_key(c).first, strokes) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(stroke_key(c).second, c);
  }
}

TEST(Collations, PeopleStrokes) {
  struct Case {
    const char *a, *b;
    int order;
  };
  const Case cases[] = {
      {"王大明", "林小華", -1},  // 4 strokes before 8
      {"林", "陳", -1},          // 8 before 10
      {"王", "王小明", -1},      // a text before every longer text it begins
      {"王小明", "王小明", 0},
      {"丁", "七", -1},  // both 2 strokes: by code point
      {"Zoe", "龘", 1},  // Latin after every counted ideograph
      {"", "一", -1},
      {"", "", 0},
      {"\xff", "\xef\xbf\xbd", 0},  // invalid UTF-8 compares as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare_strokes(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compare_strokes(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(Collations, NaturalCompare) {
  struct Case {
    const char *a, *b;
    int order;
  };
  const Case cases[] = {
      {"A2", "a10", -1}, {"a10", "A9", 1},
      {"E007", "e7", 0}, {"x", "x1", -1},
      {"B", "a", 1},     {"É", "e", 1},
      {"10", "9a", 1},   {"", "", 0},
      {"9", "a", -1},    {"00000000000000000000123", "124", -1},
      {"abc", "ABC", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(natural_compare(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(natural_compare(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(Collations, RoomEntries) {
  const std::vector<std::string> floors = {"3F", "1F"};
  const std::vector<std::string> rooms = {"10.0.0.9:1621@2", "10.0.0.9:1621@1"};
  struct Case {
    RoomEntry a, b;
    int order;
  };
  const Case cases[] = {
      {{"3F", "z", "k1"}, {"1F", "a", "k2"}, -1},       // listed floors by list position
      {{"1F", "z", "k1"}, {"B2", "a", "k2"}, -1},       // listed before unlisted
      {{"未分樓層", "a", "k1"}, {"B2", "z", "k2"}, 1},  // no floor after every other
      {{"2F", "a", "k1"}, {"10F", "a", "k2"}, -1},      // unlisted floors naturally
      {{"1F", "z", "10.0.0.9:1621@2"},
       {"1F", "a", "10.0.0.9:1621@1"},
       -1},                                                     // listed rooms by position
      {{"1F", "z", "10.0.0.9:1621@1"}, {"1F", "a", "k9"}, -1},  // listed room before unlisted
      {{"1F", "Room 2", "k9"}, {"1F", "room 10", "k1"}, -1},    // then room text naturally
      {{"1F", "A", "k1"}, {"1F", "a", "k2"}, -1},               // then the key bytes
      {{"B1", "b", "k1"}, {"b1", "a", "k2"}, 1},        // B1 and b1 are one floor: by room
      {{"01", "z", "k1"}, {"1", "a", "k2"}, 1},         // 01 and 1 likewise
      {{"2F", "007", "k2"}, {"2F", "7", "k1"}, 1},      // 007 and 7 are one room: by key
      {{"未分樓層", "a", "k1"}, {"未分樓層", "b", "k2"}, -1},  // both without floor: by room
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare_room_entries(c.a, c.b, floors, rooms)), c.order)
        << c.a.floor << c.a.room << " vs " << c.b.floor << c.b.room;
    EXPECT_EQ(sign(compare_room_entries(c.b, c.a, floors, rooms)), -c.order)
        << c.b.floor << c.b.room;
  }
}

// A floor order that names "未分樓層" keeps it at its listed place.
TEST(Collations, NamedNoFloorKeepsItsPlace) {
  const std::vector<std::string> floors = {"未分樓層", "1F"};
  const RoomEntry none{"未分樓層", "9", "k9"}, first{"1F", "1", "k1"}, other{"3F", "1", "k3"};
  EXPECT_LT(compare_room_entries(none, first, floors, {}), 0);
  EXPECT_LT(compare_room_entries(none, other, floors, {}), 0);
  EXPECT_GT(compare_room_entries(other, first, floors, {}), 0);
  // Without a layout the same floor goes last.
  EXPECT_GT(compare_room_entries(none, other, {}, {}), 0);
}

TEST(Collations, RegisteredOnEveryConnection) {
  auto c = open_database(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->exec_script("CREATE TEMP TABLE n(name TEXT, emp TEXT);"
                     "INSERT INTO n VALUES('陳','E10'),('王','e9'),('Amy','E100'),('林','E2')"));
  EXPECT_EQ(test::rows_of(*c, "SELECT name FROM n ORDER BY name COLLATE people_strokes"),
            "王\n林\n陳\nAmy\n");
  EXPECT_EQ(test::rows_of(*c, "SELECT emp FROM n ORDER BY emp COLLATE people_natural"),
            "E2\ne9\nE10\nE100\n");
}

}  // namespace
}  // namespace veko::db
