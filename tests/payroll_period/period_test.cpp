// The employed part of a payroll month, its pay segments, insured days and
// health charge, on persons written the way the profile save writes them.
#include "payroll_period.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::payroll {
namespace {

// Builds persons from small descriptions, stores them as database rows, and checks the pay period
// worked out for one month. A case lists profile versions, employment dates and perhaps an
// override for the month; add writes them and returns the new number, and summary turns the
// outcome into one line of text. Most rules are therefore covered by a single table of cases,
// where days and amounts can be read side by side. The later tests look at what that line leaves
// out, namely the profile ids, the formulas and the version that supplies the insured wages.
struct Profile {
  std::string effective;
  std::int64_t base = 0;
  std::string pay_type = "monthly";
  std::int64_t rate = 0;
  std::string insured_from{};
};

// Blank dates set no limit of their own: with both blank, the expected insured days still cover
// the whole month. moved_out set to 1 drops the health charge although the person is insured at
// month end.
struct Override {
  std::string start, end;
  int moved_out = 0;
};

// Employment dates may be blank. A blank end means still employed, while a blank start makes the
// month excluded, because the employed days cannot be counted.
struct Person {
  std::string start, end;
  std::vector<Profile> profiles;
  std::optional<Override> override_ = std::nullopt;
};

class PayPeriodTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conn_) << conn_.error().message; }

  std::uint32_t add(const Person& p) {
    const std::uint32_t user_no = ++next_;
    // A failed insert is recorded and add carries on; an ASSERT here would leave just the lambda,
    // not the test.
    auto ok = [](const Result<int>& r) { EXPECT_TRUE(r) << r.error().message; };
    ok(conn_->execute("INSERT INTO person_identity(user_no) VALUES(?1)", user_no));
    ok(conn_->execute("INSERT INTO users(user_no,name,employment_start,employment_end) VALUES(?1,'p',?2,?3)", user_no,
                      p.start, p.end));
    // The rate is bound once and fills both the daily and the hourly column. The three insured
    // wages stay 0, as these tests check days and version ids, not contributions.
    for (const auto& v : p.profiles)
      ok(conn_->execute("INSERT INTO payroll_profiles(user_no,effective_from,base_salary,pay_type,daily_rate,"
                        "hourly_rate,labor_wage,health_wage,pension_wage,insured_from,created_by) "
                        "VALUES(?1,?2,?3,?4,?5,?5,0,0,0,?6,1)",
                        user_no, v.effective, v.base, v.pay_type, v.rate, v.insured_from));
    // The row is always written for 2025-03, so a case with an override must ask for that month.
    if (p.override_)
      ok(conn_->execute("INSERT INTO payroll_month_overrides(user_no,month,insured_start,insured_end,"
                        "health_moved_out,updated_by) VALUES(?1,'2025-03',?2,?3,?4,1)",
                        user_no, p.override_->start, p.override_->end, p.override_->moved_out));
    return user_no;
  }

  // Segments, employed days, insured days, health note and separation in one line.
  std::string summary(std::uint32_t user_no, const std::string& month) {
    // Outcomes are ruled out in turn: an error, an excluded person, a person without a profile.
    // What remains must be a PayPeriod, which std::get relies on, since it throws for another
    // alternative.
    auto got = payroll_period_for_person(*conn_, user_no, month);
    if (!got) return got.error().message;
    if (auto* ex = std::get_if<PeriodExcluded>(&*got)) return "excluded: " + ex->reason;
    if (std::holds_alternative<PeriodNoProfile>(*got)) return "no profile";
    const auto& p = std::get<PayPeriod>(*got);
    std::string out;
    for (const auto& s : p.segments)
      out += fmt::format("{}..{} {} {}d {} | ", write_date(s.from), write_date(s.to), s.pay_type, s.pay_days, s.amount);
    // The health note is read from the JSON period object, the other values from the struct, so
    // the line covers both forms of the result.
    return out + fmt::format("base {} emp {} ins {} | {} | sep {}", p.base_salary, p.employed_days, p.insured_days,
                             p.period["health_note"].get<std::string>(), p.separation ? 1 : 0);
  }

  test::TempDir dir_;
  Result<db::Connection> conn_ = db::open_database(dir_.file("veko.db"));
  std::uint32_t next_ = 0;
};

TEST_F(PayPeriodTable, PersonsAndDates) {
  // This serves the overflow case. The maximum is 30q + 7, and the segments count 7, 8 and 15
  // days. Their thirtieths round up to 7q + 2, 8q + 2 and 15q + 4, which makes 30q + 8, one more
  // than fits. The middle salary is one lower because equal terms would merge into a single
  // segment.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Monthly pay counts in thirtieths. Joining on 2 March leaves 29 days, so 30001 × 29 ÷ 30 rounds
  // to 29001. A raise on the 16th gives 15 days at 30000 and 15 at 45000, or 15000 + 22500 =
  // 37500, although the second part spans 16 calendar days.
  struct Case {
    std::string what;
    Person person;
    // February shows that two day counts differ: joining on the 2nd gives 27 employed days, the
    // real days left, but 29 insured days, as if the month had 30.
    std::string month;
    // An hourly segment shows its days with amount 0 and adds nothing to the base. Monthly days
    // stay at 29 when a last hourly day follows 30 monthly ones, so a month on mixed terms never
    // pays the full monthly salary. Health is charged for the whole month or not at all, depending
    // on cover at month end.
    std::string expected;
  } cases[] = {
      {"whole 31-day month",
       {"2024-01-01", "", {{"2024-01-01", 31000}}},
       "2025-03",
       "2025-03-01..2025-03-31 monthly 30d 31000 | base 31000 emp 30 ins 30 | 月底在保，健保收全月 | sep 0"},
      {"joins on the 2nd of a 31-day month",
       {"2025-03-02", "", {{"2025-03-02", 30001}}},
       "2025-03",
       "2025-03-02..2025-03-31 monthly 29d 29001 | base 29001 emp 29 ins 29 | 月底在保，健保收全月 | sep 0"},
      {"joins on the 2nd of February",
       {"2025-02-02", "", {{"2025-02-01", 30000}}},
       "2025-02",
       "2025-02-02..2025-02-28 monthly 27d 27000 | base 27000 emp 27 ins 29 | 月底在保，健保收全月 | sep 0"},
      {"a raise on the 16th",
       {"2024-01-01", "", {{"2024-01-01", 30000}, {"2025-03-16", 45000}}},
       "2025-03",
       "2025-03-01..2025-03-15 monthly 15d 15000 | 2025-03-16..2025-03-31 monthly 15d 22500 | "
       "base 37500 emp 30 ins 30 | 月底在保，健保收全月 | sep 0"},
      {"equal terms make one segment",
       {"2024-01-01", "", {{"2024-01-01", 30000}, {"2025-03-10", 30000}}},
       "2025-03",
       "2025-03-01..2025-03-31 monthly 30d 30000 | base 30000 emp 30 ins 30 | 月底在保，健保收全月 | sep 0"},
      {"monthly to hourly",
       {"2024-01-01", "", {{"2024-01-01", 30000}, {"2025-03-01", 0, "part_time", 200}, {"2025-03-02", 30000},
                           {"2025-03-05", 0, "hourly", 200}}},
       "2025-03",
       "2025-03-01..2025-03-01 hourly 1d 0 | 2025-03-02..2025-03-04 monthly 3d 3000 | "
       "2025-03-05..2025-03-31 hourly 27d 0 | base 3000 emp 30 ins 30 | 月底在保，健保收全月 | sep 0"},
      {"a full month monthly then hourly keeps at most 29 monthly days",
       {"2024-01-01", "", {{"2024-01-01", 30000}, {"2025-03-31", 0, "hourly", 200}}},
       "2025-03",
       "2025-03-01..2025-03-30 monthly 29d 29000 | 2025-03-31..2025-03-31 hourly 1d 0 | base 29000 emp 30 ins 30 | "
       "月底在保，健保收全月 | sep 0"},
      {"leaves on the 15th",
       {"2024-01-01", "2025-03-15", {{"2024-01-01", 30000}}},
       "2025-03",
       "2025-03-01..2025-03-15 monthly 15d 15000 | base 15000 emp 15 ins 15 | 2025-03-15 退保（月中），健保本月不收 | "
       "sep 1"},
      {"insured from the 31st",
       {"2024-01-01", "", {{"2024-01-01", 30000}}, Override{"2025-03-31", "", 0}},
       "2025-03",
       "2025-03-01..2025-03-31 monthly 30d 30000 | base 30000 emp 30 ins 1 | 月底在保，健保收全月 | sep 0"},
      {"leaves on the last day",
       {"2025-03-01", "2025-03-31", {{"2025-03-01", 30000}}},
       "2025-03",
       "2025-03-01..2025-03-31 monthly 30d 30000 | base 30000 emp 30 ins 30 | 月底在保，健保收全月 | sep 1"},
      {"moved out at month end",
       {"2024-01-01", "", {{"2024-01-01", 30000}}, Override{"", "", 1}},
       "2025-03",
       "2025-03-01..2025-03-31 monthly 30d 30000 | base 30000 emp 30 ins 30 | 月底當日已轉出，健保本月不收 | sep 0"},
      {"insured next month",
       {"2024-01-01", "", {{"2024-01-01", 30000}}, Override{"2025-04-02", "", 0}},
       "2025-03",
       "2025-03-01..2025-03-31 monthly 30d 30000 | base 30000 emp 30 ins 0 | 本月未加保，健保不收 | sep 0"},
      {"insurance ends before it starts",
       {"2024-01-01", "", {{"2024-01-01", 30000}}, Override{"2025-03-20", "2025-03-10", 0}},
       "2025-03",
       "2025-03-01..2025-03-31 monthly 30d 30000 | base 30000 emp 30 ins 0 | 本月退保早於加保日，健保不收 | sep 0"},
      {"no start date",
       {"", "", {{"2024-01-01", 30000}}},
       "2025-03",
       "excluded: 尚未設定到職日，無法判斷本月在職天數；請在人員資料補上到職日"},
      {"first version after the hire date",
       {"2025-03-03", "", {{"2025-03-10", 30000}}},
       "2025-03",
       "excluded: 2025-03-03～2025-03-09 沒有薪資設定（第一個版本 2025-03-10 才生效）；請把新人薪資設定的生效日改為到職日"},
      {"no version by the end", {"2024-01-01", "", {{"2025-04-01", 30000}}}, "2025-03", "no profile"},
      {"bad month", {"2024-01-01", "", {{"2024-01-01", 30000}}}, "2025-13", "月份格式必須為 YYYY-MM"},
      {"roundings near 2^63 overflow the total",
       {"2024-01-01", "", {{"2024-01-01", max}, {"2025-03-08", max - 1}, {"2025-03-16", max}}},
       "2025-03",
       "人員 #{} 的本薪分段金額超出整數可表示範圍；已停止試算"},
  };
  for (const auto& c : cases) {
    const std::uint32_t user_no = add(c.person);
    // The expected text goes through fmt so that {} in the overflow message becomes the person's
    // number. The other rows ignore the argument, but a literal brace in an expected text would
    // have to be doubled.
    EXPECT_EQ(summary(user_no, c.month), fmt::format(fmt::runtime(c.expected), user_no)) << c.what;
  }
}

TEST_F(PayPeriodTable, PeriodObjectNamesVersionsAndFormulas) {
  // The first two versions have the same pay and differ in insured_from, so they share one segment
  // from the 1st to the 19th. The raise starts a second one.
  const auto user_no = add({"2024-01-01", "", {{"2024-01-01", 30000}, {"2025-03-10", 30000, "monthly", 0, "2025-03-12"},
                                               {"2025-03-20", 40000}}});
  auto got = payroll_period_for_person(*conn_, user_no, "2025-03");
  ASSERT_TRUE(got) << got.error().message;
  const auto& p = std::get<PayPeriod>(*got);
  // Version 2 is listed although it has no segment of its own. The ids start at 1 because the
  // database is new for this test.
  EXPECT_EQ(p.period["profile_ids"], nlohmann::json::parse("[1,2,3]"));
  EXPECT_EQ(p.profile_id, 3);
  EXPECT_EQ(p.grade_profile_id, 3);
  EXPECT_EQ(p.period["segments"][0]["profile_id"], 1) << "a merged segment keeps the first version";
  EXPECT_EQ(p.period["segments"][0]["formula"], "月薪 30000 × 19 日 ÷ 30");
  EXPECT_EQ(p.period["insured_to"], nullptr);
  EXPECT_EQ(p.period["rule_ref"], "R5、R6");

  const auto single = add({"2024-01-01", "", {{"2024-01-01", 31000}}});
  auto whole = payroll_period_for_person(*conn_, single, "2025-03");
  ASSERT_TRUE(whole);
  // A full month on one salary is not divided at all, so the formula says so instead of showing 30
  // ÷ 30.
  EXPECT_EQ(std::get<PayPeriod>(*whole).period["segments"][0]["formula"], "全月在職，月薪 31000 元不折算");
}

TEST_F(PayPeriodTable, InsuredWagesFollowTheLatestCoverage) {
  // The raise of the 20th is insured only from next month: the earlier version's
  // insured wages still apply.
  const auto user_no = add({"2024-01-01", "", {{"2024-01-01", 30000}, {"2025-03-20", 40000, "monthly", 0, "2025-04-01"}}});
  auto got = payroll_period_for_person(*conn_, user_no, "2025-03");
  ASSERT_TRUE(got);
  const auto& p = std::get<PayPeriod>(*got);
  // Pay and insured wages are tracked by separate ids: the raise already sets the pay for March,
  // while the grades still come from version 1.
  EXPECT_EQ(p.profile_id, 2);
  EXPECT_EQ(p.grade_profile_id, 1);
}

}  // namespace
}  // namespace veko::payroll
