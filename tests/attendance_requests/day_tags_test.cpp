// Day tag kinds from the setting and the tags of a range, current holders only.
#include <gtest/gtest.h>

#include "attendance_requests/day_tags.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_requests {
namespace {

// Checks how day tag kinds are read from their JSON setting and how the tags of a date range are
// collected per person and day. The parser reports malformed text as an error, while the loader
// that reads the setting from the database answers with an empty list instead. The range query is
// run on people with current and retired identities, for everybody and for one user.
TEST(DayTags, KindsFromTheSetting) {
  auto kinds = parse_day_tag_kinds(
      R"([{"code":"A","label":"值班","action":"duty","minutes":30,"enabled":false},{"code":"B","label":"免","action":"exempt"}])");
  ASSERT_TRUE(kinds) << kinds.error().message;
  // The second entry names neither minutes nor enabled, so it gets 0 and true.
  EXPECT_EQ(*kinds, (std::vector<DayTagKind>{{"A", "值班", "duty", 30, false}, {"B", "免", "exempt", 0, true}}));
  // Only the start of each message is compared, so more detail may follow it. A repeated field is
  // an error and not a silent overwrite, and the text "5" is not turned into a number.
  struct Case {
    const char* text;
    const char* error;
  } errors[] = {
      {R"([{"code":"A","label":"x"}])", "missing field `action`"},
      {R"([{"code":"A","code":"B","label":"x","action":"count"}])", "duplicate field `code`"},
      {R"([{"code":"A","label":"x","action":"count","minutes":"5"}])", "invalid type for `minutes`"},
      {R"({"code":"A"})", "invalid type, expected a sequence"},
  };
  for (const auto& c : errors) {
    auto r = parse_day_tag_kinds(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << ": " << r.error().message;
  }

  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  // Removes the row, if there is one, so that the missing setting is what gets tested.
  ASSERT_TRUE(conn->exec_script("DELETE FROM app_settings WHERE key='attendance_day_tag_kinds'"));
  EXPECT_TRUE(load_day_tag_kinds(*conn).value().empty());
  ASSERT_TRUE(conn->exec_script("INSERT INTO app_settings(key,value) VALUES('attendance_day_tag_kinds','[{')"));
  EXPECT_TRUE(load_day_tag_kinds(*conn).value().empty());  // unreadable: no kinds, no error
  ASSERT_TRUE(conn->exec_script("UPDATE app_settings SET value='[{\"code\":\"B\",\"label\":\"免\",\"action\":\"exempt\"}]' "
                                "WHERE key='attendance_day_tag_kinds'"));
  EXPECT_EQ(load_day_tag_kinds(*conn).value().at(0).action, "exempt");
}

TEST(DayTags, RangeOfCurrentHolders) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  // User 1 has a retired identity, 10, and a current one, 11, both with tags on the same day. Tag
  // C belongs to 10 and must not appear; A and B belong to 11.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO users(user_no,name) VALUES(1,'甲'),(2,'乙');"
      "INSERT INTO person_identity(id,user_no,retired_at) VALUES(10,1,'2024-01-01');"
      "INSERT INTO person_identity(id,user_no) VALUES(11,1),(12,2);"
      "INSERT INTO attendance_day_tags(person_id,user_no,work_date,tag) VALUES"
      "(10,1,'2025-03-03','C'),(11,1,'2025-03-03','A'),(11,1,'2025-03-03','B'),(12,2,'2025-03-04','A'),"
      "(12,2,'2025-04-01','A');"));
  auto all = day_tags_in_range(*conn, "2025-03-01", "2025-03-31", std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  // Tags are grouped by user and date. The tag of 1 April lies outside the range and is left out.
  EXPECT_EQ(*all, (DayTagMap{{{1, "2025-03-03"}, {"A", "B"}}, {{2, "2025-03-04"}, {"A"}}}));
  auto one = day_tags_in_range(*conn, "2025-03-01", "2025-03-31", 2u);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (DayTagMap{{{2, "2025-03-04"}, {"A"}}}));
}

}  // namespace
}  // namespace veko::attendance_requests
