// The attendance policy document: defaults, values that do not read, the
// private members, and the scope summary.
#include "attendance_compliance/policy_document.h"

#include <gtest/gtest.h>

#include "attendance_compliance/scope.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_compliance {
namespace {

// Each test starts without attendance settings or groups, so the values it reads are either
// built-in defaults or what it stored itself. Clearing the groups also matters for the scope
// summary, which changes once groups exist.
class Policy : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::optional<db::Connection> conn;
  void SetUp() override {
    auto c = db::open_database(dir.file("p.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    // A blank slate of settings, as a fresh database without seeds.
    ASSERT_TRUE(conn->exec_script("DELETE FROM app_settings WHERE key LIKE 'attendance_%' OR key IN "
                                  "('approval_overdue_days','single_admin_self_approve');"
                                  "DELETE FROM attendance_groups;"));
  }
  // REPLACE lets a test store the same key again, as the loop in ScopeSummary does for each case.
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO app_settings(key,value) VALUES(?1,?2)", key, value));
  }
};

TEST_F(Policy, DefaultsOnAFreshDatabase) {
  // The second argument asks for the private members as well; StoredValuesAsTheyRead compares both
  // settings of it.
  auto p = attendance_policy_json(*conn, true);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ((*p)["cutoff"], "03:59");
  EXPECT_EQ((*p)["leave_day_minutes"], 480);
  EXPECT_EQ((*p)["warning_min_rest_minutes"], 660);
  EXPECT_EQ((*p)["warning_max_consecutive_days"], 6);
  EXPECT_EQ((*p)["gps_radius_m"], 200);
  // Coordinates that are not set come out as null, so they cannot be mistaken for the real
  // position 0, 0.
  EXPECT_TRUE((*p)["gps_lat"].is_null());
  EXPECT_TRUE((*p)["gps_lng"].is_null());
  EXPECT_EQ((*p)["notify_on_submit"], true);
  EXPECT_EQ((*p)["notify_on_review"], true);
  EXPECT_EQ((*p)["notify_daily_digest"], true);
  EXPECT_EQ((*p)["mobile_punch_enabled"], false);
  EXPECT_EQ((*p)["mobile_punch_mode"], "gps");
  EXPECT_EQ((*p)["annual_leave_mode"], "calendar");
  EXPECT_EQ((*p)["approval_overdue_days"], 2);
  EXPECT_EQ((*p)["compliance_scope"], "all");
  EXPECT_EQ((*p)["compliance_scope_summary"], "全部人員");
  EXPECT_EQ((*p)["record_mode"], "direction_or_first_last");
  EXPECT_EQ(p->begin().key(), "annual_leave_mode");  // keys in ascending order
}

TEST_F(Policy, StoredValuesAsTheyRead) {
  set("attendance_leave_day_minutes", "30");
  set("attendance_notify_on_submit", "no");
  set("attendance_notify_on_review", "0");
  set("approval_overdue_days", "45");
  set("attendance_gps_lat", "abc");
  set("attendance_gps_lng", "121.5");
  set("attendance_warning_min_rest_minutes", "1500");
  set("attendance_notify_webhook_url", "https://hooks.example.com/secret-token");
  set("attendance_notify_last_error", "2027-01-01 08:00「t」x");
  // The identity row gives compliance_people one person to list, with the emp_id checked below.
  ASSERT_TRUE(conn->exec_script("INSERT INTO users(user_no,name,emp_id) VALUES(4,'王','E4');"
                                "INSERT INTO person_identity(user_no) SELECT 4 WHERE NOT EXISTS(SELECT 1 FROM "
                                "person_identity WHERE user_no=4);"));
  auto p = attendance_policy_json(*conn, true).value();
  // 30 differs from the default of 480 and is returned as stored, with no fallback.
  EXPECT_EQ(p["leave_day_minutes"], 30);
  // A switch is on by default and "no" does not turn it off, while "0" does.
  EXPECT_EQ(p["notify_on_submit"], true);
  EXPECT_EQ(p["notify_on_review"], false);
  // The stored 45 is not accepted, so the default of 2 is shown.
  EXPECT_EQ(p["approval_overdue_days"], 2);
  // Each coordinate is read by itself: the unreadable latitude becomes null and the longitude
  // keeps its value.
  EXPECT_TRUE(p["gps_lat"].is_null());
  EXPECT_EQ(p["gps_lng"], 121.5);
  EXPECT_EQ(p["warning_min_rest_minutes"], 1500);  // shown as stored; the checks use 660
  EXPECT_EQ(p["notify_webhook_url"], "https://hooks.example.com/secret-token");
  ASSERT_EQ(p["compliance_people"].size(), 1u);
  EXPECT_EQ(p["compliance_people"][0]["emp_id"], "E4");
  // The document shows the stored 1500, but the settings used for checking fall back to 660, so
  // the two readers must not be assumed to agree.
  EXPECT_EQ(load_labour_rule_settings(*conn).value().min_rest_minutes, 660);

  // Without private access the members stay in the document but are emptied, so a reader still
  // finds the same keys.
  auto hidden = attendance_policy_json(*conn, false).value();
  EXPECT_EQ(hidden["notify_webhook_url"], "");
  EXPECT_EQ(hidden["notify_last_error"], "");
  EXPECT_TRUE(hidden["compliance_people"].empty());
}

TEST_F(Policy, ScopeSummary) {
  ASSERT_TRUE(conn->exec_script("INSERT INTO hr_positions(id,name) VALUES(1,'店長'),(2,'工讀生');"));
  // Each case holds the four stored settings as raw text, followed by the summary expected from
  // them. The third has spaces around the scope, a repeated id and an unreadable "x"; the result
  // names each position once. Position 9 does not exist and reads as no position chosen. Included
  // and excluded people are simply counted, and an unknown scope counts as everyone.
  struct Case {
    std::string scope, positions, include, exclude, summary;
  } cases[] = {
      {"", "", "", "", "全部人員"},
      {"none", "", "", "", "全部不顯示"},
      {" only_positions ", "2, 1,x,1", "", "", "僅指定職位（店長、工讀生）"},
      {"exclude_positions", "9", "", "", "排除指定職位（未選職位）"},
      {"all", "", "3,4", "5", "全部人員（另開啟 2 人／排除 1 人）"},
      {"bogus", "", "", "", "全部人員"},
  };
  for (const auto& c : cases) {
    set("attendance_compliance_scope", c.scope);
    set("attendance_compliance_position_ids", c.positions);
    set("attendance_compliance_include_person_ids", c.include);
    set("attendance_compliance_exclude_person_ids", c.exclude);
    // Loading and summarising are separate steps: the first cleans up the stored text, the second
    // looks up names in the database.
    auto scope = load_compliance_scope(*conn).value();
    EXPECT_EQ(compliance_scope_summary(*conn, scope).value(), c.summary) << c.scope;
  }
  // The scope key has to be deleted, not just blanked, for this case: with no scope stored, a
  // hidden flag of 1 is read as "none".
  ASSERT_TRUE(conn->exec_script("DELETE FROM app_settings WHERE key='attendance_compliance_scope';"
                                "INSERT INTO app_settings(key,value) VALUES('attendance_compliance_hidden','1');"));
  EXPECT_EQ(load_compliance_scope(*conn).value().scope, "none");
  ASSERT_TRUE(conn->exec_script("INSERT INTO attendance_groups(id,name,compliance_enabled) VALUES(1,'甲',1),(2,'乙',0);"));
  // Once groups exist, the summary names those with compliance enabled, even though the stored
  // settings still give the scope "none".
  EXPECT_EQ(compliance_scope_summary(*conn, load_compliance_scope(*conn).value()).value(), "依考勤組：甲");
}

}  // namespace
}  // namespace veko::attendance_compliance
