// The workbench documents: strict reading, the stored text form and the checks.
#include <gtest/gtest.h>

#include "attendance_workbench/documents.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_workbench {
namespace {

// Gives only a name and segments; the other values in the defaults test come from the reader.
const char* kShift = R"({"name":"早班","segments":[{"start":540,"end":1080}]})";

// Each character takes three bytes in UTF-8, so the limits of 40 and 100 are tested as characters:
// cjk(40) is 120 bytes long and must still pass as a name.
std::string cjk(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "班";
  return s;
}

Arrangement work_day(std::vector<Shift> shifts) { return Arrangement{"work", std::move(shifts), ""}; }

// The stored text is compared exactly, field order included. An unset family_id is left out rather
// than written as null.
TEST(Documents, ShiftDefaultsAndItsStoredText) {
  auto s = parse_shift(kShift);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->breaks.empty());
  EXPECT_EQ(s->window, 120);
  EXPECT_EQ(s->duplicate, 2);
  EXPECT_FALSE(s->family_id);
  EXPECT_EQ(write_shift_json(*s),
            R"({"name":"早班","segments":[{"start":540,"end":1080}],"breaks":[],"flex":0,"late_grace":0,)"
            R"("early_grace":0,"window":120,"duplicate":2,"devices":[],"color":""})");
  // With the optional field set, writing and reading back must give an equal shift, so a field
  // lost on either side fails here.
  s->family_id = 9;
  auto back = parse_shift(write_shift_json(*s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
}

// The two levels differ: an unknown field is refused on the shift but accepted inside a segment.
// Repeated fields are refused on both.
TEST(Documents, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string error;  // prefix of the message; empty for success
  } cases[] = {
      {R"({"name":"A","segments":[],"extra":1})", "unknown field `extra`"},
      {R"({"name":"A","name":"B","segments":[]})", "duplicate field `name`"},
      {R"({"name":"A","segments":[{"start":540,"end":600,"x":1}]})", ""},
      {R"({"name":"A","segments":[{"start":540,"start":541,"end":600}]})", "duplicate field `start`"},
      {R"({"name":"A","segments":[{"start":540.5,"end":600}]})", "invalid type: floating point"},
      {R"({"name":"A","segments":[{"start":"540","end":600}]})", "invalid type: string"},
      {R"({"segments":[]})", "missing field `name`"},
      {R"({"name":"A","segments":[]} x)", "parse error"},
  };
  for (const auto& c : cases) {
    auto s = parse_shift(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.text << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_TRUE(s.error().message.starts_with(c.error)) << c.text << ": " << s.error().message;
    }
  }
  // The holiday policy may be missing and becomes "follow", but cycle_start has to be present even
  // when a free plan leaves it empty.
  auto p = parse_plan(R"({"name":"P","mode":"free","days":[],"cycle_start":""})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->holiday_policy, "follow");
  EXPECT_EQ(parse_plan(R"({"name":"P","mode":"free","days":[]})").error().message, "missing field `cycle_start`");
}

TEST(Documents, ArrangementAndPlanChecks) {
  // The first shift ends at 720 and its flex of 30 extends it to 750. A second shift may start at
  // exactly 750; b_early starts at 749 and overlaps by one minute.
  Shift a = *parse_shift(R"({"name":"A","segments":[{"start":480,"end":720}],"flex":30})");
  Shift b = *parse_shift(R"({"name":"B","segments":[{"start":750,"end":900}]})");
  Shift b_early = b;
  b_early.segments = {{749, 900}};
  // Each plan sits at a limit of its mode: a free plan has no days, a rotation of 63 is one above
  // the maximum of 62, and the fixed week has 7 days with a name of exactly 40 characters.
  Plan free{"P", "free", {}, "", "rest"};
  Plan rotation{"R", "rotation", std::vector<Arrangement>(63, Arrangement{"rest", {}, ""}), "2024-01-01", "rest"};
  Plan week{cjk(40), "fixed", std::vector<Arrangement>(7, Arrangement{"rest", {}, ""}), "", "follow"};
  struct Case {
    std::string name;
    // The checks return the refusal text, and nullopt means accepted. They run while the table is
    // being built, so the loop only compares.
    std::optional<std::string> got, want;
  } cases[] = {
      {"second shift at end plus flex", validate_arrangement(work_day({a, b})), std::nullopt},
      {"one minute earlier", validate_arrangement(work_day({a, b_early})), "同一天的不同班次不得重疊，請依開始時間排列"},
      {"auto days are not checked for overlap", validate_arrangement(Arrangement{"auto", {a, b_early}, ""}),
       std::nullopt},
      {"rest day with a shift", validate_arrangement(Arrangement{"rest", {a}, ""}),
       "工作日需選擇 1～4 個班別，休息日不得帶入班別"},
      {"unknown day type", validate_arrangement(Arrangement{"day_off", {}, ""}), "日別無效"},
      {"note of 100", validate_arrangement(Arrangement{"rest", {}, cjk(100)}), std::nullopt},
      {"note of 101", validate_arrangement(Arrangement{"rest", {}, cjk(101)}), "排班備註最多 100 個字"},
      {"free plan without days", validate_plan(free), std::nullopt},
      {"free plan of 3 days", validate_plan(Plan{"P", "free", std::vector<Arrangement>(3, Arrangement{"rest", {}, ""}), "", "rest"}),
       "自由排班格式無效"},
      {"rotation of 63", validate_plan(rotation), "輪班週期需為 1～62 天"},
      {"name of 40", validate_plan(week), std::nullopt},
      {"name of 41", validate_plan(Plan{cjk(41), "fixed", week.days, "", "follow"}), "方案名稱需為 1～40 個字"},
      {"blank name", validate_plan(Plan{"   ", "fixed", week.days, "", "follow"}), "方案名稱需為 1～40 個字"},
      {"shift refusal comes through",
       validate_arrangement(work_day({*parse_shift(R"({"name":"A","segments":[{"start":480,"end":720}],"window":4})")})),
       "彈性到班、寬限或打卡範圍超出允許值"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Both ends of the range are included: 2000-01-01 and 2100-12-31 pass. Slashes and the impossible
// 30 February get the format message, while a one-digit month gets the range message.
TEST(Documents, ScheduleDatesAndClockTexts) {
  struct Case {
    std::string text, error;
  } dates[] = {
      {"2100-12-31", ""},
      {"2000-01-01", ""},
      {"2024-2-05", "日期需介於 2000～2100 年"},
      {"2101-01-01", "日期需介於 2000～2100 年"},
      {"1999-12-31", "日期需介於 2000～2100 年"},
      {"2024/02/05", "日期格式請使用 YYYY-MM-DD"},
      {"2024-02-30", "日期格式請使用 YYYY-MM-DD"},
  };
  for (const auto& c : dates) {
    auto d = validate_schedule_date(c.text);
    EXPECT_EQ(d ? std::string() : d.error().message, c.error) << c.text;
  }
  // 08:30 is 8 * 60 + 30 = 510, and seconds are dropped, not rounded. 24:00 is refused, so a clock
  // text cannot stand for the end of the day.
  EXPECT_EQ(clock_text_minutes("08:30"), 510);
  EXPECT_EQ(clock_text_minutes("08:30:59"), 510);
  EXPECT_EQ(clock_text_minutes("24:00"), std::nullopt);
  EXPECT_EQ(clock_text_minutes("0830"), std::nullopt);
  EXPECT_TRUE(is_mobile_punch_source("mobile_ip"));
  EXPECT_FALSE(is_mobile_punch_source("device"));
}

TEST(Documents, EffectiveDatesAfterTheLastClosedMonth) {
  // Declared before the connection so that it is destroyed after it; the database is closed before
  // its directory goes away.
  test::TempDir dir;
  auto conn = db::open_database(dir.file("v.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  // With no closed month there is no floor, and even 2001-01-01 is accepted as an effective date.
  auto floor = earliest_effective_date(*conn);
  ASSERT_TRUE(floor);
  EXPECT_FALSE(floor->closed_through_month);
  EXPECT_TRUE(check_effective_after_close(*conn, "2001-01-01"));

  // One closed month moves the floor to the first day of the following month, here across the year
  // end: 2024-12 gives 2025-01-01.
  ASSERT_TRUE(conn->exec_script("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
                                "VALUES('2024-12',1,'closed','{}','x',1)"));
  // Months before the closed one are refused as well, not just the closed month itself. The date's
  // own check still applies: 2025-1-01 gets the range message, not the one about the closed month.
  struct Case {
    std::string date, error;
  } cases[] = {
      {"2024-12-31", "生效日不得落於或早於已月結月份（2024-12），請選擇 2025-01-01（含）之後的日期"},
      {"2024-02-10", "生效日不得落於或早於已月結月份（2024-12），請選擇 2025-01-01（含）之後的日期"},
      {"2025-01-01", ""},
      {"2025-1-01", "日期需介於 2000～2100 年"},
  };
  for (const auto& c : cases) {
    auto d = check_effective_after_close(*conn, c.date);
    EXPECT_EQ(d ? std::string() : d.error().message, c.error) << c.date;
  }
}

}  // namespace
}  // namespace veko::attendance_workbench
