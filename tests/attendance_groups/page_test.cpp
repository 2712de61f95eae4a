// The group page: membership by today's placement, the unassigned staff, the
// manual flag and the stand-in plan of a group without a stored one.
#include <gtest/gtest.h>

#include "attendance_groups/resolution.h"
#include "attendance_groups/store.h"
#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_groups {
namespace {

// Fills a database by hand and reads it back through list_attendance_groups and
// people_following_plan, with the clock fixed at 2027-01-01. Membership is worked out for that day
// from the placement rows, the change history and the group rules, so the seeded dates lie on
// either side of it. The first test checks the whole page, from its key order to the member lists;
// the second checks only which plan each person gets through a group.
TEST(GroupPage, MembersByTodaysPlacement) {
  test::FakeClock fake;  // 2027-01-01 local
  ScopedClock scoped{fake};
  test::TempDir dir;
  auto conn = db::open_database(dir.file("p.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  // Person 11's current row already says department 2 but takes effect on 2027-01-02, so for today
  // the old department 1 comes from the history row. Person 13 has no placement at all, and group
  // 2 has plan family 0, meaning no stored plan.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO hr_departments(id,name,sort_order) VALUES(1,'研發',1),(2,'業務',0);"
      "INSERT INTO hr_positions(id,name) VALUES(1,'工程師');"
      "INSERT INTO users(user_no,emp_id,name) VALUES(1,'E1','Bob'),(2,'E2','alice'),(3,'E3','Carl');"
      "INSERT INTO users(user_no,name,employment_status) VALUES(4,'Dan','inactive');"
      "INSERT INTO person_identity(id,user_no) VALUES(11,1),(12,2),(13,3),(14,4);"
      // Person 11 moves to 業務 tomorrow: today still 研發.
      "INSERT INTO hr_person_assignments(person_id,department_id,position_id,effective_from) VALUES"
      "(11,2,1,'2027-01-02'),(12,1,NULL,'2020-01-01');"
      "INSERT INTO hr_assignment_history(id,person_id,user_no,old_department_id,old_position_id,effective_from,"
      "changed_by) VALUES(1,11,1,1,1,'2027-01-02','t');"
      "INSERT INTO attendance_wb_versions(id,family,kind,name,payload,created_by) VALUES"
      "(5,5,'plan','研發組','{\"name\":\"研發組\",\"mode\":\"rotation\",\"days\":[],\"cycle_start\":\"\",\"holiday_policy\":\"rest\"}',1);"
      "INSERT INTO attendance_wb_assignments(person_id,plan_id,starts_on,ends_on,created_by) VALUES"
      "(12,5,'2026-12-01',NULL,1);"
      "INSERT INTO attendance_groups(id,name,sort_order,dept_ids_json,plan_family,plan_version_id) VALUES"
      "(1,'研發組',0,'[1]',5,5),(2,'業務組',1,'[2]',0,0);"
      "INSERT INTO attendance_group_history(effective_from,payload) VALUES('2027-02-01','[]');"));
  auto page = list_attendance_groups(*conn, std::string("127.0.0.1"));
  ASSERT_TRUE(page) << page.error().message;
  const auto& p = *page;
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // Vectors are compared, so the order of the keys counts as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "groups", "pending_from", "min_effective_from",
                                            "default_effective_from", "unassigned_count", "unassigned_people",
                                            "departments", "positions", "people", "shifts", "locations", "devices",
                                            "mobile_punch_enabled", "host_net", "client_ip", "client_suggested"}));
  EXPECT_EQ(p["client_ip"], "127.0.0.1");  // the network keys come from the punch-network overview
  EXPECT_TRUE(p["locations"].is_array());
  EXPECT_TRUE(p["host_net"].is_object());
  // The one history row inserted is dated after today, which makes it the pending change.
  EXPECT_EQ(p["pending_from"], "2027-02-01");
  EXPECT_TRUE(p["min_effective_from"].is_null());
  EXPECT_EQ(p["default_effective_from"], "2027-01-01");

  const auto& research = p["groups"][0];
  EXPECT_EQ(research["schedule_mode"], "rotation");
  // ASSERT, because the lines below index two members. They are person 12 by the current row and
  // person 11 by the old department.
  ASSERT_EQ(research["member_count"], 2);
  // Only person 12 has a personal plan assignment, open-ended since 2026-12-01 and so in force
  // today.
  EXPECT_EQ(research["manual_count"], 1);
  // A plain byte comparison would put "Bob" first, since 'B' (66) is below 'a' (97).
  EXPECT_EQ(research["members"][0]["name"], "alice");  // names without letter case, then number
  EXPECT_EQ(research["members"][0]["manual"], true);
  EXPECT_EQ(research["members"][1]["person_id"], 11);
  EXPECT_EQ(research["members"][1]["department"], "業務");  // the names of the current row
  const auto& sales = p["groups"][1];
  // Person 11 joins department 2 only tomorrow, so the group is still empty although that person's
  // row already shows the department's name.
  EXPECT_EQ(sales["member_count"], 0);
  EXPECT_EQ(sales["plan"]["name"], "業務組");
  EXPECT_EQ(sales["plan"]["holiday_policy"], "rest");
  EXPECT_EQ(sales["schedule_mode"], "fixed");

  // Carl has no placement and no group takes everyone. Dan matches no group either but is
  // inactive, so he is not counted.
  ASSERT_EQ(p["unassigned_count"], 1);
  EXPECT_EQ(p["unassigned_people"][0]["name"], "Carl");
  // A missing department gets a label to show, while its id stays null.
  EXPECT_EQ(p["unassigned_people"][0]["department"], "未分部門");
  EXPECT_TRUE(p["unassigned_people"][0]["department_id"].is_null());
  EXPECT_EQ(p["people"].size(), 3u);  // the inactive person is not listed
  // sort_order 0 puts department 2 ahead of department 1, so the ids do not decide.
  EXPECT_EQ(p["departments"][0]["name"], "業務");
}

// Nobody has a personal assignment here. Person 12 is on group A's include list and gets family
// 40; person 11 falls through to the default group and gets 30.
TEST(GroupPage, PeopleFollowingPlanUseTodaysGroups) {
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TempDir dir;
  auto conn = db::open_database(dir.file("f.db"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO users(user_no,name) VALUES(1,'甲'),(2,'乙');"
      "INSERT INTO person_identity(id,user_no) VALUES(11,1),(12,2);"
      "INSERT INTO attendance_groups(id,name,include_person_ids_json,plan_family) VALUES(1,'A','[12]',40);"
      "INSERT INTO attendance_groups(id,name,is_default,scope_mode,plan_family) VALUES(2,'全體',1,'all',30);"));
  auto pairs = people_following_plan(*conn);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{11, 30}, {12, 40}}));
}

}  // namespace
}  // namespace veko::attendance_groups
