// The arrangement in force: published days, assigned and group plans, the
// calendar under each holiday policy; the context form against the connection
// form on a grid of persons and dates.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_groups/record.h"
#include "attendance_workbench/day_arrangement.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_workbench {
namespace {

// The doubled braces are literal braces for fmt. The name is inserted without escaping, so it must
// not contain quotes or backslashes.
std::string shift_json(const char* name, int start, int end, std::int64_t family) {
  return fmt::format(R"({{"name":"{}","segments":[{{"start":{},"end":{}}}],"family_id":{}}})", name, start, end, family);
}

// An empty shift string leaves an empty array, which is what rest days need.
std::string day_json(const char* type, const std::string& shift, const std::string& note = "") {
  return fmt::format(R"({{"day_type":"{}","shifts":[{}],"note":"{}"}})", type, shift, note);
}

// Gives six people different sources for their day: person 1 has a fixed plan, 3 a free one and 6
// a smart one; 2 and 5 follow the default group's rotation; 4 is excluded from that group and has
// nothing. Person 5 also has published days. Calendar and holiday rows are laid over this, and the
// tests compare the outcome as text made by show().
class DayInForce : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("d.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Rows the database already holds would otherwise add groups, plans or holidays that the
    // expected values do not allow for.
    ASSERT_TRUE(conn_->exec_script("DELETE FROM attendance_groups; DELETE FROM attendance_wb_versions;"
                                   "DELETE FROM attendance_group_history; DELETE FROM holiday_dates;"));
    // A shift's JSON contains its own row id, which is known only after the insert. The rows are
    // therefore created with an empty payload and filled in by the updates below.
    a_ = version("shift", "A", "");
    b_ = version("shift", "B", "");
    gone_ = version("shift", "Gone", "");
    sa_ = shift_json("A", 540, 1080, a_);
    sb_ = shift_json("B", 600, 1140, b_);
    ASSERT_TRUE(conn_->execute("UPDATE attendance_wb_versions SET payload=?1 WHERE id=?2", sa_, a_));
    ASSERT_TRUE(conn_->execute("UPDATE attendance_wb_versions SET payload=?1 WHERE id=?2", sb_, b_));
    // The calendar row for 2025-01-14 still refers to this id, which produces the error for a
    // shift that does not exist.
    ASSERT_TRUE(conn_->execute("DELETE FROM attendance_wb_versions WHERE id=?1", gone_));

    std::string week;
    // The notes W0 to W4 show which weekday entry was chosen. The week starts on Monday, so
    // 2025-01-06 gives W0.
    for (int i = 0; i < 5; ++i) week += day_json("work", sa_, fmt::format("W{}", i)) + ",";
    week += day_json("rest", "", "Sat") + "," + day_json("regular_off", "", "Sun");
    fixed_ = version("plan", "F", fmt::format(R"({{"name":"F","mode":"fixed","days":[{}],"cycle_start":"","holiday_policy":"rest"}})", week));
    // This plan leaves out the holiday policy, unlike the fixed one. On 2025-01-01 the fixed plan
    // therefore gives a holiday, and this one keeps its normal work day.
    smart_ = version("plan", "S", fmt::format(R"({{"name":"S","mode":"smart","days":[{}],"cycle_start":""}})", week));
    std::string cycle = day_json("work", sa_, "R0");
    for (int i = 1; i < 7; ++i) cycle += "," + day_json("rest", "", fmt::format("R{}", i));
    // Seven days counted from 2025-01-01: 01-08 is day 7 and returns to R0, while 2024-12-31 is
    // day -1 and must wrap round to R6.
    rotation_ = version("plan", "R", fmt::format(R"({{"name":"R","mode":"rotation","days":[{}],"cycle_start":"2025-01-01"}})", cycle));
    free_ = version("plan", "Free", R"({"name":"Free","mode":"free","days":[],"cycle_start":""})");

    attendance_groups::AttendanceGroup g;
    g.id = 1;
    g.name = "G";
    g.is_default = true;
    g.scope_mode = "all";
    g.exclude_person_ids = {4};
    g.plan_version_id = rotation_;
    // The blank name on 2025-01-01 tests the fallback to the general holiday name.
    ASSERT_TRUE(conn_->exec_script(
        "INSERT INTO users(user_no,name) VALUES(101,'甲'),(102,'乙'),(103,'丙'),(104,'丁'),(105,'戊'),(106,'己');"
        "INSERT INTO person_identity(id,user_no) VALUES(1,101),(2,102),(3,103),(4,104),(5,105),(6,106);"
        "INSERT INTO holiday_dates(date,name) VALUES('2025-01-01',' '),('2025-01-12','紀念日'),('2025-01-18','節');"));
    ASSERT_TRUE(conn_->execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES('2024-01-01',?1)",
                               attendance_groups::attendance_group_to_json({g})));
    // 2025-01-18 is in both this calendar and the holiday table, to show that the calendar wins.
    // 2025-01-11 is a Saturday, so its workday row has to supply a shift that the plan's own
    // Saturday lacks.
    ASSERT_TRUE(conn_->execute(
        "INSERT INTO attendance_calendar(date,kind,shift_id,name) VALUES('2025-01-11','workday',NULL,'補班日名'),"
        "('2025-01-13','rest',NULL,'公司休'),('2025-01-14','shift',?1,'停用'),('2025-01-15','shift',?2,'指定'),"
        "('2025-01-18','workday',NULL,'')",
        gone_, b_));
    // Only the first pair spells out its type; the other two are converted to it.
    for (auto [person, plan] : {std::pair{1, fixed_}, {3, free_}, {6, smart_}})
      ASSERT_TRUE(conn_->execute("INSERT INTO attendance_wb_assignments(person_id,plan_id,starts_on,ends_on,created_by) "
                                 "VALUES(?1,?2,'2024-06-01',NULL,0)",
                                 person, plan));
    published_ = publish(5, "2025-01-06", day_json("rest", "", "P1"));
    // Publishing the same date twice leaves two rows, and the later one applies. published_ keeps
    // its id, which the case table expects as the source revision.
    published_ = publish(5, "2025-01-06", day_json("holiday", "", "P2"));
    // An inherit row withdraws the published day, so the date falls back to the group's plan.
    publish(5, "2025-01-08", R"({"inherit":true})");
    // The case table expects this row's id to be published_ + 2, so the order of these calls
    // matters and no publish may be added between them.
    publish(5, "2025-01-14", day_json("work", sb_, "P3"));
    publish(5, "2025-01-20", "not json");
    // A rest day must not carry a shift, so this valid JSON is refused by the day's own rules.
    publish(5, "2025-01-21", day_json("rest", sa_));
  }

  std::int64_t version(const char* kind, const char* name, const std::string& payload) {
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(conn_->execute("INSERT INTO attendance_wb_versions(family,kind,name,payload,created_by) "
                               "VALUES(0,?1,?2,?3,1)",
                               kind, name, payload));
    return conn_->last_insert_rowid();
  }

  std::int64_t publish(std::int64_t person, const char* date, const std::string& payload) {
    EXPECT_TRUE(conn_->execute("INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) "
                               "VALUES(?1,?2,?3,'r',1)",
                               person, date, payload));
    return conn_->last_insert_rowid();
  }

  test::TempDir dir_;
  std::optional<db::Connection> conn_;
  std::int64_t a_ = 0, b_ = 0, gone_ = 0, fixed_ = 0, smart_ = 0, rotation_ = 0, free_ = 0, published_ = 0;
  std::string sa_, sb_;
};

// "type|note|shift names|source|revision", or the error text.
std::string show(const Result<std::optional<ResolvedDay>>& r) {
  // An error, no arrangement and a resolved day become three distinct texts, so two lookups can be
  // compared by one string comparison, errors included.
  if (!r) return "error: " + r.error().message;
  if (!*r) return "none";
  std::string shifts;
  for (const auto& s : (*r)->arrangement.shifts) shifts += s.name;
  return fmt::format("{}|{}|{}|{}|{}", (*r)->arrangement.day_type, (*r)->arrangement.note, shifts, (*r)->source,
                     (*r)->source_revision);
}

TEST_F(DayInForce, CaseTable) {
  // These are the endings of the expected texts: source, then revision. Days from a plan carry the
  // negated plan id and published days their positive row id, so the two kinds cannot collide.
  const std::string f = fmt::format("一般班表 · F|{}", -fixed_), s = fmt::format("萬能班表 · S|{}", -smart_);
  const std::string r = fmt::format("考勤組 · G|{}", -rotation_), fr = fmt::format("自由排班 · Free|{}", -free_);
  struct Case {
    std::int64_t person;
    const char* date;
    std::string expected;
  } cases[] = {
      {1, "2025-01-06", "work|W0|A|" + f},                      // Monday
      {1, "2025-01-01", "holiday|國定假日||" + f},                // blank holiday name, policy rest
      {6, "2025-01-01", "work|國定假日照原排班：國定假日|A|" + s},  // policy follow
      {1, "2025-01-12", "regular_off|例假適逢國定假日：紀念日||" + f},
      {1, "2025-01-11", "work|補班：補班日名|A|" + f},           // make-up day on a fixed plan's Saturday
      {6, "2025-01-11", "rest|Sat||" + s},                      // not on a smart plan
      {1, "2025-01-18", "work|補行上班日|A|" + f},               // the calendar row outranks the holiday
      {1, "2025-01-13", "rest_day|公司休||" + f},
      {1, "2025-01-14", "error: 指定假日班別不存在"},
      {1, "2025-01-15", "work|指定|B|" + f},
      {2, "2025-01-08", "work|R0|A|" + r},                      // cycle day 1 again a week later
      {2, "2024-12-31", "rest|R6||" + r},                       // before the cycle start
      {2, "2025-01-02", "rest|R1||" + r},
      {3, "2025-01-06", "unassigned|||" + fr},
      {3, "2025-01-13", "rest_day|公司休||" + fr},
      {3, "2025-01-15", "work|指定|B|" + fr},
      {4, "2025-01-06", "none"},
      {5, "2025-01-06", fmt::format("holiday|P2||個人日期安排|{}", published_)},
      {5, "2025-01-08", "work|R0|A|" + r},
      {5, "2025-01-14", "work|P3|B|個人日期安排|" + std::to_string(published_ + 2)},
      {5, "2025-01-20", "error: parse error"},
      {5, "2025-01-21", "error: 工作日需選擇 1～4 個班別，休息日不得帶入班別"},
  };
  for (const auto& c : cases) {
    const std::string got = show(day_arrangement_for(*conn_, c.person, c.date));
    // Errors are compared by their beginning only, since the JSON parser adds its own details
    // after "parse error".
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.person << " " << c.date << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.person << " " << c.date;
    }
  }
  EXPECT_EQ(show(day_arrangement_for_user_no(*conn_, 999, "2025-01-06")), "none");
  EXPECT_EQ(show(day_arrangement_for_user_no(*conn_, 102, "2025-01-08")), "work|R0|A|" + r);
  // The plan lookup ignores published days. Person 5 has P2 published here, yet the answer is the
  // rotation's entry five days after its start, R5.
  EXPECT_EQ(show(resolve_plan_day(*conn_, 5, "2025-01-06")), "rest|R5||" + r);
}

// The connection form is the reference, and the context form, which can reuse loaded data, must
// match it for each person and date, including dates that end in an error.
TEST_F(DayInForce, ContextAgreesWithTheConnectionOnAGrid) {
  auto from = *parse_date_with("2025-01-01", "%Y-%m-%d");
  auto to = *parse_date_with("2025-01-20", "%Y-%m-%d");
  EvalContext everyone = new_eval_context(*conn_, from, to);
  // This context is limited by user number, not person id: user 105 is person 5.
  EvalContext only_five = new_eval_context(*conn_, from, to, 105u);
  for (std::int64_t person = 1; person <= 6; ++person) {
    for (int d = -3; d <= 24; ++d) {  // also outside the published window
      // Working on day numbers lets the offsets cross the new year; -3 gives 2024-12-29.
      const std::string date = write_date(checked_date_from_days(std::int64_t{from.days} + d).value());
      const std::string direct = show(day_arrangement_for(*conn_, person, date));
      EXPECT_EQ(show(day_arrangement_for(everyone, person, date)), direct) << person << " " << date;
      // The second call on the same context would expose an answer that changes once it has been
      // stored.
      EXPECT_EQ(show(day_arrangement_for(everyone, person, date)), direct) << "again " << person << " " << date;
      if (person == 5) {
        EXPECT_EQ(show(day_arrangement_for(only_five, person, date)), direct) << date;
      }
      EXPECT_EQ(show(resolve_plan_day(everyone, person, date)), show(resolve_plan_day(*conn_, person, date)))
          << person << " " << date;
    }
  }
}

}  // namespace
}  // namespace veko::attendance_workbench
