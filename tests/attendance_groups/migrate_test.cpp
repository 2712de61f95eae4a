// The one-time group migration of a database used before groups, with the
// clock at 2026-12-15 12:00 local time.
#include "attendance_groups/migrate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_groups {
namespace {

// Runs migrate_attendance_groups_v1 on small hand-filled databases and checks the groups,
// assignments, history row and flag it leaves. SetUp opens a new database with plans 5 and 6 and
// people 11 to 14; a test adds assignments and settings, then calls the migration. groups() turns
// the resulting table into text, so a case is compared as one string. Member order matters:
// destruction runs in reverse, so the connection goes before its temp directory and the
// ScopedClock before the clock it refers to.
class Migrate : public ::testing::Test {
 protected:
  Migrate() : clock_(1797307200000), scoped_(clock_) {}
  void SetUp() override {
    // The counter gives every call its own file, m1.db, then m2.db, because one test calls SetUp
    // again and must not meet the rows of its previous case.
    auto c = db::open_database(dir_.file(fmt::format("m{}.db", ++opened_)));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    exec("DELETE FROM attendance_groups; DELETE FROM attendance_group_history; DELETE FROM attendance_wb_versions;"
         "DELETE FROM app_settings WHERE key='attendance_groups_migrated_v1';"
         "INSERT INTO attendance_wb_versions(id,family,kind,name,payload,created_by) VALUES"
         "(5,5,'plan','早班','{}',1),(6,6,'plan','晚班','{}',1);");
    for (int p = 11; p <= 14; ++p)
      exec(fmt::format("INSERT INTO users(user_no,name) VALUES({0},'P{0}');"
                       "INSERT INTO person_identity(id,user_no) VALUES({0},{0});",
                       p));
  }
  // ASSERT_TRUE returns from this helper only: a failed script is reported, but the calling test
  // goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec_script(sql)) << sql; }
  void assign(int person, int plan, const char* from) {
    exec(fmt::format("INSERT INTO attendance_wb_assignments(person_id,plan_id,starts_on,created_by) "
                     "VALUES({},{},'{}',1)",
                     person, plan, from));
  }
  // EXPECT is used because ASSERT does not compile in a function that returns a value.
  std::string groups() {
    auto st = conn_->prepare("SELECT name,compliance_enabled,pos_ids_json,include_person_ids_json,"
                             "exclude_person_ids_json,plan_family FROM attendance_groups ORDER BY sort_order");
    std::string out;
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->each_row([&](db::Statement& r) {
      out += fmt::format("{} c{} p{} i{} e{} f{}\n", r.text(0), r.int64(1), r.text(2), r.text(3), r.text(4),
                         r.int64(5));
    }));
    return out;
  }
  test::FakeClock clock_;
  ScopedClock scoped_;
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
  int opened_ = 0;
};

// In the first case position 4 is exempt, but person 12, who holds it, is listed for compliance.
// So 12 is excluded from the exempt group (c0) and included by id in the default one (c1).
TEST_F(Migrate, PeopleKeepTheirPlanAndTheirScope) {
  struct Case {
    const char* scope;
    std::vector<std::pair<int, int>> assignments;  // person, plan
    const char* want;
  } cases[] = {
      {"exclude_positions", {{11, 5}, {12, 5}, {13, 5}, {14, 5}},
       "免排班合規人員考勤組 c0 p[4] i[] e[12] f5\n全公司預設考勤組 c1 p[] i[12] e[] f5\n"},
      // A tie goes to the earlier plan; the other plan's people, latest assignment
      // first, get their own group.
      {"all", {{11, 5}, {12, 6}, {13, 5}, {14, 6}}, "晚班 c1 p[] i[14,12] e[] f6\n全公司預設考勤組 c1 p[] i[] e[] f5\n"},
      // The most followed plan is the default one; staff without a plan end up in no group.
      {"all", {{11, 6}, {12, 6}}, "全公司預設考勤組 c1 p[] i[] e[13,14] f6\n"},
  };
  for (const Case& c : cases) {
    // gtest has already called SetUp once, so the three cases run on m2.db to m4.db.
    SetUp();
    exec(fmt::format("INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_compliance_scope','{}'),"
                     "('attendance_compliance_position_ids','4'),('attendance_compliance_include_person_ids','12')",
                     c.scope));
    // The std::string makes this a comparison of text; two const char* would be compared by
    // address.
    if (std::string(c.scope) == "all")
      exec("DELETE FROM app_settings WHERE key IN ('attendance_compliance_position_ids',"
           "'attendance_compliance_include_person_ids')");
    exec("INSERT INTO hr_positions(id,name) VALUES(4,'司機');"
         "INSERT INTO hr_person_assignments(person_id,position_id,effective_from) VALUES(12,4,'2026-01-01')");
    for (auto [p, plan] : c.assignments) assign(p, plan, "2026-12-01");
    auto r = migrate_attendance_groups_v1(*conn_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(groups(), c.want) << c.scope;
  }
}

// Today is 2026-12-15. Person 11's row began earlier and is closed on the day before, 2026-12-14;
// person 12's begins today, would end before it starts, and is deleted.
TEST_F(Migrate, SupersededAssignmentsEndOrGoAndTheFlagIsSetOnce) {
  assign(11, 5, "2026-12-01");
  assign(12, 5, "2026-12-15");
  ASSERT_TRUE(migrate_attendance_groups_v1(*conn_));
  // COALESCE keeps an open-ended row visible as "-": NULL would make the whole concatenation NULL,
  // and group_concat skips NULLs.
  auto v = conn_->query_value<std::string>("SELECT group_concat(person_id||':'||COALESCE(ends_on,'-')) FROM "
                                           "attendance_wb_assignments");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "11:2026-12-14");
  EXPECT_EQ(*conn_->query_value<std::string>("SELECT effective_from FROM attendance_group_history"), "2026-12-15");
  // Emptying the table makes a second run visible: the count stays 0 only if the flag stops it.
  exec("DELETE FROM attendance_groups");
  ASSERT_TRUE(migrate_attendance_groups_v1(*conn_));
  EXPECT_EQ(*conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM attendance_groups"), 0);
}

// With no plan there is nothing to build groups from. The call still succeeds, and the unset flag
// leaves a later call free to migrate.
TEST_F(Migrate, NothingToCarryLeavesTheFlagUnset) {
  exec("DELETE FROM attendance_wb_versions");
  ASSERT_TRUE(migrate_attendance_groups_v1(*conn_));
  EXPECT_EQ(*conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM app_settings WHERE "
                                              "key='attendance_groups_migrated_v1'"),
            0);
}

}  // namespace
}  // namespace veko::attendance_groups
