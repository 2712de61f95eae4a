// Which group applies: the matching walk, and the cached resolution against the
// direct one on a grid of people and dates.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_groups/resolution.h"
#include "attendance_groups/store.h"
#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_groups {
namespace {

// Checks which group applies to a person, first on plain lists through match_attendance_group,
// then on a database through two routes that must agree: attendance_group_for_person, which asks
// directly, and group_resolution_for_people, which works through a cache. The database answer
// depends on the group list in force on the date, the department held that day and the employment
// period, so the seeded dates set these changes apart. This helper builds the groups, using the id
// as sort order too; tests then set include and exclude lists, scope and default flag by index.
AttendanceGroup group(std::int64_t id, std::vector<std::int64_t> dept, std::vector<std::int64_t> pos = {}) {
  AttendanceGroup g;
  g.id = id;
  g.name = fmt::format("G{}", id);
  g.sort_order = id;
  g.dept_ids = std::move(dept);
  g.pos_ids = std::move(pos);
  return g;
}

// The walks go from include lists to department and position rules to catch-all groups, and an
// exclusion removes a person from that group only. Person 12, department 7 and position 41, shows
// two rules: group 30 needs both its department and its position, and the default group 99,
// although it lists department 7, takes no part in the rule walk. So the catch-all 60 wins.
TEST(MatchAttendanceGroup, ThreeWalks) {
  GroupList groups{group(10, {1}), group(20, {}), group(30, {7}, {40}), group(40, {}, {50}), group(50, {0, -1}),
                   group(60, {}), group(99, {7})};
  // Indexes are positions in the list above, not ids: groups[1] is id 20, groups[5] is 60 and
  // groups[6] is 99.
  groups[1].include_person_ids = {5, 6};
  groups[1].exclude_person_ids = {6};
  groups[5].scope_mode = "all";
  groups[5].exclude_person_ids = {9, 11};
  groups[6].is_default = true;  // a default group left with scope "rules"
  groups[6].exclude_person_ids = {9};
  // Department 3 lies under 2, and 2 under 1, so a rule on department 1 must reach two levels
  // down.
  const ChildrenMap children{{1, {2}}, {2, {3}}};
  const DepartmentSets sets = department_sets_of(children, groups);
  struct Case {
    std::string name;
    std::int64_t person;
    std::optional<std::int64_t> dept, pos;
    std::optional<std::int64_t> group;
  } cases[] = {
      {"included beats an earlier department rule", 5, 3, std::nullopt, 20},
      {"included and excluded in one group", 6, 3, std::nullopt, 10},
      {"grandchild department", 7, 3, std::nullopt, 10},
      {"department and position both", 8, 7, 40, 30},
      {"department without the position", 12, 7, 41, 60},
      {"position alone without a department", 13, std::nullopt, 50, 40},
      {"department id 0 listed matches nobody", 14, 0, std::nullopt, 60},
      {"the default comes after a non-default all group", 11, std::nullopt, std::nullopt, 99},
      {"excluded from every catch-all", 9, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const AttendanceGroup* g = match_attendance_group(groups, sets, c.person, c.dept, c.pos);
    // No match is a null pointer, turned into nullopt so that it can be compared with the expected
    // value.
    EXPECT_EQ(g ? std::optional(g->id) : std::nullopt, c.group) << c.name;
  }
  // With no children, only the id itself remains: 0 and -2 are dropped and the repeated 3 merges.
  EXPECT_EQ(expand_departments({}, {3, 0, -2, 3}), (DepartmentSet{3}));
}

TEST(ResolveGroups, CachedAndDirectAgreeOnEveryPersonAndDate) {
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TempDir dir;
  auto conn = db::open_database(dir.file("r.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  GroupList first{group(1, {1}), group(2, {2}), group(9, {})};
  first[2].is_default = true;
  first[2].scope_mode = "all";
  first[2].exclude_person_ids = {3};
  // Copied after its flags were set, so group 9 is also the default here; the next line then
  // clears its exclusion of person 3. Group 2 is missing on purpose.
  GroupList second{group(1, {1}), first[2]};
  second[1].exclude_person_ids = {};
  // Persons 1 to 5 differ in one thing each: 1 changes department, 2 leaves on 2027-01-10, 3
  // starts on 2027-01-05, 4 is inactive without an end date, and 5 is a member. Person 3 has two
  // changes on the same day, ids 5 and 6, with different old departments.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO hr_departments(id,name) VALUES(1,'研發'),(2,'業務');"
      "INSERT INTO hr_departments(id,name,parent_id) VALUES(3,'研發一課',1);"
      "INSERT INTO users(user_no,name,employment_status,employment_end) VALUES(101,'甲','active',NULL),"
      "(102,'乙','inactive','2027-01-10'),(104,'丁','inactive',NULL);"
      "INSERT INTO users(user_no,name,employment_start) VALUES(103,'丙','2027-01-05');"
      "INSERT INTO users(user_no,name,person_kind) VALUES(105,'會員','member');"
      "INSERT INTO person_identity(id,user_no) VALUES(1,101),(2,102),(3,103),(4,104),(5,105);"
      "INSERT INTO hr_person_assignments(person_id,department_id,effective_from) VALUES(1,2,'2027-01-08'),"
      "(2,1,'2020-01-01'),(3,3,'2020-01-01'),(4,1,'2020-01-01'),(5,1,'2020-01-01');"
      "INSERT INTO hr_assignment_history(id,person_id,user_no,old_department_id,effective_from,changed_by) VALUES"
      "(1,1,101,1,'2027-01-08','t'),(5,3,103,2,'2027-01-20','t'),(6,3,103,1,'2027-01-20','t');"));
  ASSERT_TRUE(conn->execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES(?1,?2),(?3,?4)",
                            "2027-01-01", attendance_group_to_json(first), "2027-01-15",
                            attendance_group_to_json(second)));

  // The dates sit on both sides of each switch: the group lists of 01-01 and 01-15, the start on
  // 01-05, the end after 01-10, and the department changes of 01-08 and 01-20.
  const std::string dates[] = {"2026-12-31", "2027-01-01", "2027-01-04", "2027-01-05", "2027-01-07", "2027-01-08",
                               "2027-01-10", "2027-01-11", "2027-01-14", "2027-01-15", "2027-01-19", "2027-01-20"};
  // One cache serves the whole grid, so an entry reused for the wrong person or date shows up as a
  // difference from the direct answer.
  GroupResolutionCache cache;
  std::map<std::pair<std::int64_t, std::string>, std::optional<std::int64_t>> got;
  // Person 6 does not exist; both routes must still succeed and agree.
  for (std::int64_t person = 1; person <= 6; ++person) {
    for (const auto& d : dates) {
      auto direct = attendance_group_for_person(*conn, person, d);
      auto cached = group_resolution_for_people(cache, *conn, person, d);
      ASSERT_TRUE(direct && cached);
      const auto id = [](const std::optional<AttendanceGroup>& g) { return g ? std::optional(g->id) : std::nullopt; };
      EXPECT_EQ(id(*direct), id(*cached)) << "person " << person << " on " << d;
      // The ids alone could match while the settings come from different history rows, so the
      // whole groups are compared too.
      EXPECT_EQ(*direct, *cached) << "person " << person << " on " << d;
      got[{person, d}] = id(*cached);
    }
  }
  using G = std::optional<std::int64_t>;
  // operator[] adds an empty entry for an unknown key, so a date that is not in the grid would
  // read as "no group". Use only dates listed above.
  auto at = [&](std::int64_t p, const std::string& d) { return got[{p, d}]; };
  EXPECT_EQ(at(1, "2026-12-31"), G()) << "before the first history row";
  EXPECT_EQ(at(1, "2027-01-07"), G(1)) << "old department the day before the change";
  EXPECT_EQ(at(1, "2027-01-08"), G(2)) << "new department from the change on";
  EXPECT_EQ(at(1, "2027-01-15"), G(9)) << "group 2 gone from the later row";
  EXPECT_EQ(at(2, "2027-01-10"), G(1)) << "in service on the employment end";
  EXPECT_EQ(at(2, "2027-01-11"), G()) << "out of service after it";
  EXPECT_EQ(at(3, "2027-01-04"), G()) << "before the employment start";
  // Changes 5 and 6 name old departments 2 and 1 for the same day; the smaller id decides, giving
  // department 2 and group 2.
  EXPECT_EQ(at(3, "2027-01-05"), G(2)) << "department 2 by the smaller change id";
  EXPECT_EQ(at(3, "2027-01-15"), G(9)) << "group 2 gone, and the later default no longer excludes";
  EXPECT_EQ(at(3, "2027-01-20"), G(1)) << "grandchild of department 1 after the change";
  EXPECT_EQ(at(4, "2027-01-08"), G()) << "inactive without an end";
  EXPECT_EQ(at(5, "2027-01-08"), G()) << "members are not staff";

  auto membership = group_membership_on(*conn, "2027-01-08");
  ASSERT_TRUE(membership);
  EXPECT_EQ(membership->groups.size(), 3u);
  // The map is keyed by user number, not person id, and leaves out 104 and 105, who are not in
  // service.
  EXPECT_EQ(membership->group_of_user_no, (std::map<std::uint32_t, std::int64_t>{{101, 2}, {102, 1}, {103, 2}}));
}

// The payload '[{}]' is valid JSON, but its group has no fields. From 2027-02-01 both routes must
// report an error, neither "no group" nor the settings of the row before.
TEST(ResolveGroups, ABrokenHistoryRowFailsOnlyItsDates) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("b.db"));
  ASSERT_TRUE(conn);
  GroupList ok{group(9, {})};
  ok[0].is_default = true;
  ok[0].scope_mode = "all";
  ASSERT_TRUE(conn->exec_script("INSERT INTO users(user_no,name) VALUES(1,'甲');"
                                "INSERT INTO person_identity(id,user_no) VALUES(1,1);"));
  ASSERT_TRUE(conn->execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES(?1,?2),(?3,'[{}]')",
                            "2027-01-01", attendance_group_to_json(ok), "2027-02-01"));
  GroupResolutionCache cache;
  auto before = group_resolution_for_people(cache, *conn, 1, "2027-01-31");
  // The first check is that the lookup succeeded, the second that it found a group.
  ASSERT_TRUE(before);
  EXPECT_TRUE(*before);
  EXPECT_FALSE(group_resolution_for_people(cache, *conn, 1, "2027-02-01"));
  EXPECT_FALSE(attendance_group_for_person(*conn, 1, "2027-02-01"));
}

}  // namespace
}  // namespace veko::attendance_groups
