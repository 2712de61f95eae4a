// The payroll input tables as the schema step leaves them, and the company
// payroll rules read back with their defaults.
#include "payroll/crud.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/pool.h"
#include "db/settings.h"
#include "support/temp_dir.h"

namespace veko::payroll {
namespace {

// Works on a new database per test, created by open_database with the full schema. Positions
// (user_no) can pass from one person to another, so the tests set up person_identity rows to say
// who holds which.
class InputTables : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conn_) << conn_.error().message; }
  // A failing script is reported, but the ASSERT leaves only this helper and the calling test goes
  // on.
  void run(const std::string& sql) {
    auto r = conn_->exec_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Names no person_id: the trigger payroll_profiles_bind_person links the row to the holder of
  // the position. The result is returned unchecked because one test expects the insert to fail.
  Result<int> profile(std::int64_t user_no, const std::string& effective) {
    return conn_->execute("INSERT INTO payroll_profiles(user_no,effective_from,base_salary,labor_wage,health_wage,"
                          "pension_wage,created_by) VALUES(?1,?2,30000,30300,30300,30000,1)",
                          user_no, effective);
  }
  // Lists the live versions of a position as date/person_id, for example "2024-01-01/1
  // 2024-06-01/1". The inner query sorts them by date; no rows give an empty string, and a failed
  // query gives "?".
  std::string live(std::int64_t user_no) {
    return conn_
        ->query_value<std::string>("SELECT COALESCE(group_concat(effective_from||'/'||person_id,' '),'') FROM "
                                   "(SELECT * FROM live_payroll_profiles WHERE user_no=?1 ORDER BY effective_from)",
                                   user_no)
        .value_or("?");
  }

  // dir_ and path_ must come before conn_, which opens the file while the members are built and is
  // closed before the directory is removed.
  test::TempDir dir_;
  std::string path_ = dir_.file("veko.db");
  Result<db::Connection> conn_ = db::open_database(path_);
};

TEST_F(InputTables, OnePersonHasOneVersionPerDate) {
  run("INSERT INTO person_identity(id,user_no) VALUES(1,17); INSERT INTO users(user_no,name) VALUES(17,'甲');");
  ASSERT_TRUE(profile(17, "2025-01-01"));
  auto twice = profile(17, "2025-01-01");
  ASSERT_FALSE(twice) << "a second version of the linked person on the same date";
  EXPECT_NE(twice.error().message.find("UNIQUE"), std::string::npos) << twice.error().message;

  // An unlinked row of the same position and date may stand beside it.
  ASSERT_TRUE(conn_->execute("DROP TRIGGER IF EXISTS payroll_profiles_bind_person"));
  // With the trigger gone nothing fills in the person, so the uniqueness per person and date that
  // refused the same insert above does not apply.
  ASSERT_TRUE(profile(17, "2025-01-01"));
  // The first row and the unlinked one; the refused insert left nothing behind.
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM payroll_profiles WHERE user_no=17").value_or(0), 2);
}

TEST_F(InputTables, ANewHolderOfThePositionSeesOnlyOwnVersions) {
  run("INSERT INTO person_identity(id,user_no) VALUES(1,17); INSERT INTO users(user_no,name) VALUES(17,'甲');");
  ASSERT_TRUE(profile(17, "2024-01-01"));
  ASSERT_TRUE(profile(17, "2024-06-01"));
  EXPECT_EQ(live(17), "2024-01-01/1 2024-06-01/1");
  // Position 17 passes from person 1 to person 2, while its users row stays as it is.
  run("UPDATE person_identity SET retired_at='2024-12-31' WHERE id=1;"
      "INSERT INTO person_identity(id,user_no) VALUES(2,17);");
  ASSERT_TRUE(profile(17, "2025-02-01"));
  // The versions of person 1 are hidden from the new holder but not deleted, as the total of three
  // rows below shows.
  EXPECT_EQ(live(17), "2025-02-01/2");
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM payroll_profiles").value_or(0), 3);
}

TEST_F(InputTables, ItemOriginsAreClassifiedOnce) {
  run("INSERT INTO users(user_no,name) VALUES(1,'甲');");
  // A database from before the classification: its marker is not there yet.
  run("DELETE FROM app_settings WHERE key='payroll_item_origin_v1';"
      "INSERT INTO payroll_items(month,user_no,kind,label,amount,note,created_by) VALUES"
      "('2025-02',1,'earning','加班費（考勤試算）',1200,'考勤月結 v3 僅供試算',1);"
      "UPDATE app_settings SET value='0000000000000000' WHERE key='schema_migration_fingerprint';");
  // Assigning an error destroys the held connection, so the database is closed before it is opened
  // again.
  conn_ = fail("closed");
  // Drops what the process remembers about this path; the reopening has to look at the changed
  // file afresh for the upgrade to run.
  db::forget_database_caches(path_);
  conn_ = db::open_database(path_);
  ASSERT_TRUE(conn_) << conn_.error().message;
  // An item from before the classification gets unknown, even though its label and note speak of
  // attendance; the origin is not derived from the text.
  EXPECT_EQ(conn_->query_value<std::string>("SELECT origin FROM payroll_items").value_or("?"), "unknown");

  // The manager decides it is an ordinary item; a later full upgrade keeps that.
  run("UPDATE payroll_items SET origin='manual';"
      "UPDATE app_settings SET value='0000000000000000' WHERE key='schema_migration_fingerprint';");
  // Only the fingerprint was changed this time and the marker payroll_item_origin_v1 was not
  // deleted, so the upgrade runs but does not classify again.
  conn_ = fail("closed");
  db::forget_database_caches(path_);
  conn_ = db::open_database(path_);
  ASSERT_TRUE(conn_) << conn_.error().message;
  EXPECT_EQ(conn_->query_value<std::string>("SELECT origin FROM payroll_items").value_or("?"), "manual");
}

TEST_F(InputTables, PersonLinkedTablesAreListedWithTheirDateColumns) {
  std::string listed;
  for (const auto& t : legacy_person_tables()) {
    // Joins the entries into one string, so the check below pins the tables, their date columns
    // and their order together.
    listed += std::string(t.table) + "." + std::string(t.date_column) + " ";
    // Each one really carries the three columns.
    for (std::string_view col : {std::string_view("user_no"), std::string_view("person_id"), t.date_column})
      EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name=?2", t.table, col)
                    .value_or(0),
                1)
          << t.table << "." << col;
  }
  // The date column differs in precision: a day for most tables, a month for payroll_items and
  // payroll_month_overrides, and only a year for attendance_leave_balances.
  EXPECT_EQ(listed,
            "attendance_leave_requests.start_date attendance_overtime_requests.work_date "
            "attendance_corrections.work_date attendance_personal_outings.work_date attendance_leave_balances.year "
            "payroll_profiles.effective_from payroll_items.month payroll_month_overrides.month ");
}

TEST_F(InputTables, RecurringItemsOfCurrentHoldersOnly) {
  // Person 1 has left position 5, person 2 holds it now, and person 3 holds position 3 without a
  // users row. Each has one recurring item.
  run("INSERT INTO person_identity(id,user_no,retired_at) VALUES(1,5,'2024-12-31'),(2,5,NULL),(3,3,NULL);"
      "INSERT INTO users(user_no,name) VALUES(5,'乙');"
      "INSERT INTO payroll_recurring_items(person_id,kind,label,amount,from_month,created_by) VALUES"
      "(1,'allowance','舊人津貼',100,'2024-01',1),(2,'meal','伙食津貼',2400,'2025-01',1),"
      "(3,'deduction','福利金',50,'2025-02',1);");
  auto doc = payroll_recurring_json(*conn_);
  ASSERT_TRUE(doc) << doc.error().message;
  const auto j = nlohmann::json::parse(*doc);
  // The allowance of person 1 is left out because that person is retired, although the position is
  // still in use.
  ASSERT_EQ(j["items"].size(), 2u);
  // Position 3 comes before position 5, even though its item was inserted last.
  EXPECT_EQ(j["items"][0]["label"], "福利金") << "ordered by position number";
  EXPECT_EQ(j["items"][0]["name"], "") << "a person without a users row has no name";
  // The insert sets neither to_month nor counts_as_wage: an item without an end reads as an empty
  // string, and it counts as wage by default.
  EXPECT_EQ(j["items"][1]["to_month"], "");
  EXPECT_EQ(j["items"][1]["counts_as_wage"], true);
}

// A missing row and text that is not JSON both load as the full set of defaults, without an error.
TEST_F(InputTables, PayrollRulesLoadWithDefaults) {
  struct Case {
    std::string stored;  // "" = no row
    // Fields fall back one by one, so a bad value does not spoil its neighbours. In the third row
    // 5 protected days become 10, "half" becomes "prorate" and "yes" becomes false, while the
    // bonus of 2000 is kept. A stored true for annual or menstrual is ignored. In the last row 30
    // days are accepted, but the amount "500" is a string and gives 0.
    std::string rules;
  } cases[] = {
      {"",
       R"({"absent_bonus_method":"prorate","absent_deduct":false,"affects":{"annual":false,"menstrual":false,)"
       R"("official":false,"other":false,"personal":true,"sick":true},"attendance_bonus_amount":0,)"
       R"("bonus_partial_month":"prorate","bonus_pay_types":"monthly_only","late_bonus_method":"none",)"
       R"("late_early_deduct":false,"overtime_basis":"approved","personal_method":"prorate","sick_protected_days":10})"},
      {"not json",
       R"({"absent_bonus_method":"prorate","absent_deduct":false,"affects":{"annual":false,"menstrual":false,)"
       R"("official":false,"other":false,"personal":true,"sick":true},"attendance_bonus_amount":0,)"
       R"("bonus_partial_month":"prorate","bonus_pay_types":"monthly_only","late_bonus_method":"none",)"
       R"("late_early_deduct":false,"overtime_basis":"approved","personal_method":"prorate","sick_protected_days":10})"},
      {R"({"sick_protected_days":5,"personal_method":"half","attendance_bonus_amount":2000,"absent_deduct":true,)"
       R"("late_bonus_method":"full","bonus_pay_types":"all","overtime_basis":"approved_with_punch",)"
       R"("bonus_partial_month":"none","absent_bonus_method":"x","late_early_deduct":"yes",)"
       R"("affects":{"sick":false,"other":true,"annual":true,"menstrual":true}})",
       R"({"absent_bonus_method":"prorate","absent_deduct":true,"affects":{"annual":false,"menstrual":false,)"
       R"("official":false,"other":true,"personal":true,"sick":false},"attendance_bonus_amount":2000,)"
       R"("bonus_partial_month":"none","bonus_pay_types":"all","late_bonus_method":"full",)"
       R"("late_early_deduct":false,"overtime_basis":"approved_with_punch","personal_method":"prorate",)"
       R"("sick_protected_days":10})"},
      {R"({"sick_protected_days":30,"personal_method":"full","attendance_bonus_amount":"500"})",
       R"({"absent_bonus_method":"prorate","absent_deduct":false,"affects":{"annual":false,"menstrual":false,)"
       R"("official":false,"other":false,"personal":true,"sick":true},"attendance_bonus_amount":0,)"
       R"("bonus_partial_month":"prorate","bonus_pay_types":"monthly_only","late_bonus_method":"none",)"
       R"("late_early_deduct":false,"overtime_basis":"approved","personal_method":"full","sick_protected_days":30})"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so the row of the previous case has to go first; otherwise the
    // case without a row would read old rules.
    ASSERT_TRUE(conn_->execute("DELETE FROM app_settings WHERE key='payroll_rules_v1'"));
    if (!c.stored.empty()) {
      ASSERT_TRUE(db::write_setting(*conn_, "payroll_rules_v1", c.stored));
    }
    auto rules = load_payroll_rules(*conn_);
    ASSERT_TRUE(rules) << rules.error().message;
    // dump() writes the keys in alphabetical order, so the text can be compared whole whatever
    // order the stored rules had.
    EXPECT_EQ(rules->dump(), c.rules) << c.stored;
  }
}

}  // namespace
}  // namespace veko::payroll
