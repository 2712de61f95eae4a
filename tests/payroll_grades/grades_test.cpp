// The minimum wage in force, the grade lists and a person's pay-terms versions.
#include "payroll_grades.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::payroll {
namespace {

// Checks wage and grade lookups against rows written straight into a real database. Each test gets
// its own fixture object, and with it a new temporary directory and database, so rows do not carry
// over. SetUp stops a test whose database did not open, and run does the same check for each SQL
// script. The grade list test needs no database and calls the list functions directly.
class Grades : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conn_) << conn_.error().message; }
  void run(const std::string& sql) {
    auto r = conn_->exec_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // The directory must stay declared before the connection: members are built in this order and
  // destroyed in reverse, so the database file has a place before it is opened and is closed
  // before its directory goes.
  test::TempDir dir_;
  Result<db::Connection> conn_ = db::open_database(dir_.file("veko.db"));
};

TEST_F(Grades, MinimumWageInForceOnADate) {
  run("INSERT INTO payroll_minimum_wages(effective_from,monthly,hourly,source_note,created_by) VALUES"
      "('2024-01-01',27470,183,'a',1),('2025-01-01',28590,190,'b',1);");
  struct Case {
    std::string date, wage;
  } cases[] = {{"2023-12-31", "none"}, {"2024-01-01", "27470/183"}, {"2024-12-31", "27470/183"},
               {"2025-01-01", "28590/190"}, {"2030-06-01", "28590/190"}};
  for (const auto& c : cases) {
    auto got = minimum_wage_on(*conn_, c.date);
    ASSERT_TRUE(got) << got.error().message;
    // The outer result tells whether the query worked, the inner optional whether a wage was in
    // force. 2024-12-31 still gives 27470/183 because the next row starts one day later.
    EXPECT_EQ(*got ? fmt::format("{}/{}", (*got)->monthly, (*got)->hourly) : "none", c.wage) << c.date;
  }
  auto history = minimum_wage_history(*conn_);
  ASSERT_TRUE(history);
  EXPECT_EQ((*history)[0]["effective_from"], "2025-01-01") << "latest first";
}

TEST(GradeLists, NormaliseAndChoose) {
  // Zero and negative values go, the second 300 is dropped, and the rest is sorted, so six values
  // become three.
  EXPECT_EQ(normalise_grade_list({300, 0, -5, 100, 300, 200}), (GradeList{100, 200, 300}));
  const GradeList labour{27470, 45800};
  const GradeList pension{1500, 45800, 48200, 72800, 76500};
  // The labour list gives 27470 and the pension list adds 48200 and 72800. The shared 45800
  // appears once, while 1500 and 76500 are left out.
  EXPECT_EQ(normalise_grade_list(disaster_grade_values(labour, pension)), (GradeList{27470, 45800, 48200, 72800}));
  EXPECT_EQ(grade_at_or_above(labour, 27470, "勞保").value_or(0), 27470);
  EXPECT_EQ(grade_at_or_above(labour, 27471, "勞保").value_or(0), 45800);
  // A wage above the top grade gets the top grade, not an error. An empty list is the failing
  // case.
  EXPECT_EQ(grade_at_or_above(labour, 99999, "勞保").value_or(0), 45800);
  EXPECT_EQ(grade_at_or_above({}, 1, "健保").error().message, "健保級距表沒有資料");
  EXPECT_EQ(official_grade_list("{}", "月投保薪資").error().message, "官方級距表格式無效");
  // The text "28,800" counts as 28800, while the fractional number and the row without the member
  // are skipped. The result is sorted, not in source order.
  EXPECT_EQ(official_grade_list(R"([{"月投保薪資":"28,800"},{"月投保薪資":1.5},{"x":1},{"月投保薪資":27470}])",
                                "月投保薪資")
                .value_or(GradeList{}),
            (GradeList{27470, 28800}));
}

TEST_F(Grades, ProfileVersionsAsJson) {
  run("INSERT INTO person_identity(id,user_no) VALUES(1,4); INSERT INTO users(user_no,name) VALUES(4,'丙');"
      "INSERT INTO payroll_profiles(user_no,effective_from,base_salary,labor_wage,health_wage,pension_wage,"
      "employer_pension_rate,grade_overrides,included,created_by) "
      "VALUES(4,'2025-01-01',30000,30300,30300,30000,6.5,'health,,labor',0,1);");
  // The JSON builder reads the statement's current row, so the query must select
  // profile_version_columns and be stepped onto a row first.
  auto st = conn_->prepare(fmt::format("SELECT {} FROM live_payroll_profiles WHERE user_no=4", profile_version_columns()));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  const auto j = person_payroll_profile_json(*st);
  // The empty part between the two commas is dropped.
  EXPECT_EQ(j["grade_overrides"], nlohmann::json::parse(R"(["health","labor"])"));
  EXPECT_EQ(j["included"], false);
  EXPECT_EQ(j["employer_pension_rate"], 6.5) << "a rate keeps its fraction";
  EXPECT_EQ(j["base_salary"], 30000);
  EXPECT_EQ(j["insured_from"], "");
  // This pins the number of members, so a field added to the JSON has to be counted here.
  EXPECT_EQ(j.size(), 25u);
}

TEST_F(Grades, ApprovedTableFailuresNameTheTable) {
  // The stored sha256 is not the payload's digest, so this row is found for March 2025 but fails
  // its integrity check. The health table has no row and gets the other message. The unpadded
  // month is refused before the damaged row is reported.
  run("INSERT INTO payroll_source_versions(source_key,source_title,source_url,payload,sha256,record_count,"
      "applicable_from,status,reviewed_by) VALUES('labor_grade','t','u',x'5b5d','0000',10,'2025-01-01','active',1);");
  struct Case {
    std::string key, month, label, message;
  } cases[] = {
      {"labor_grade", "2025-03", "勞保投保薪資分級表", "官方資料「勞保投保薪資分級表」完整性驗證失敗；已停止試算"},
      {"health_grade", "2025-03", "健保投保金額分級表",
       "還沒核准 2025-03 適用的官方健保投保金額分級表，先到「薪資設定 → 官方費率與基本工資」同步並核准"},
      {"labor_grade", "2025-3", "勞保投保薪資分級表", "月份格式必須為 YYYY-MM"},
  };
  for (const auto& c : cases) {
    auto got = approved_table_for_grades(*conn_, c.key, c.month, c.label);
    ASSERT_FALSE(got) << c.key;
    EXPECT_EQ(got.error().message, c.message) << c.key;
  }
}

}  // namespace
}  // namespace veko::payroll
