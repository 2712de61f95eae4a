// A payroll month computed from tables: derived lines, premiums, withholding,
// supplementary premiums, overflow stops and the stability of the document.
#include "payroll/snapshot.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <limits>

#include "clock/clock.h"
#include "db/open.h"
#include "payroll/derive.h"
#include "support/fake_clock.h"
#include "support/payroll/month.h"
#include "support/temp_dir.h"

namespace veko::payroll {
namespace {

using nlohmann::json;
using test::PayItem;
using test::PayStaff;

// Members are built in declaration order, so the fake clock is in place before the database opens,
// and month_ works on the connection held by conn_. On teardown the order is reversed: the
// connection goes before the directory that contains its file. Keep both relations when adding a
// member.
class PayrollCompute : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no body runs on a
    // connection that failed to open.
    ASSERT_TRUE(conn_) << conn_.error().message;
    month_.official_tables();
  }

  // The method returns a value, so it cannot use the ASSERT macros. A failed computation is
  // recorded with its message through EXPECT and the caller gets an empty object.
  json compute(const std::string& month) {
    auto got = compute_payroll_snapshot(*conn_, month);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : json::object();
  }
  std::string error_of(const std::string& month) {
    auto got = compute_payroll_snapshot(*conn_, month);
    return got ? "(computed)" : got.error().message;
  }
  // The result is a reference into doc, so doc must outlive it. Tests that pass a temporary, as in
  // person(compute(month), u), therefore store the result in a json value and not in a reference.
  static const json& person(const json& doc, std::uint32_t user_no) {
    for (const json& p : doc["people"])
      if (p["user_no"] == user_no) return p;
    // A static object gives the not-found case something to refer to after the call returns.
    // Having no items, it reads as an empty string in lines() and as a null pointer in line().
    static const json none = json::object();
    return none;
  }
  // "key amount" of every line, in line order.
  static std::string lines(const json& p) {
    std::string out;
    // A person without items, such as an excluded one, yields an empty string here instead of an
    // access to a missing key. Amounts are dumped as JSON, so a value stored as 400.0 would not
    // pass for 400.
    for (const json& l : p.value("items", json::array()))
      out += fmt::format("{}{} {}", out.empty() ? "" : " | ", l["key"].get<std::string>(), l["amount"].dump());
    return out;
  }
  // The pointer leads into p and is valid only as long as p is. Null means that no line has this
  // key, which is why tests assert on it before dereferencing.
  static const json* line(const json& p, const std::string& key) {
    if (!p.contains("items")) return nullptr;
    for (const json& l : p["items"])
      if (l["key"] == key) return &l;
    return nullptr;
  }

  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TempDir dir_;
  Result<db::Connection> conn_ = db::open_database(dir_.file("veko.db"));
  test::PayrollMonth month_{*conn_};
};

// 150 approved minutes split into 120 at 4/3 and 30 at 5/3. With an hourly wage of 36,000 / 240 =
// 150, that is 2 h × 150 × 4/3 = 400 and 0.5 h × 150 × 5/3 = 125. The tier index and its fraction
// form the line key.
TEST_F(PayrollCompute, WeekdayOvertimeTiersAtOneRoundingEach) {
  const auto u = month_.staff({.base = 36000, .insured = 36300});
  month_.close("2025-03", {{"daily_rows", {test::day_row(u, "2025-03-05", {{"overtime_approved_minutes", 150}})}}});
  const json doc = compute("2025-03");
  const json& p = person(doc, u);
  EXPECT_EQ(lines(p), "overtime:0:4:3 400 | overtime:1:5:3 125");
  ASSERT_NE(line(p, "overtime:0:4:3"), nullptr);
  // The formula text is compared in full because it is part of the stored document: a change of
  // wording changes the snapshot even if the amount stays the same.
  EXPECT_EQ((*line(p, "overtime:0:4:3"))["formula"], "月工資 36,000 × 120 分 ×4/3 ÷ (240 × 60)");
  EXPECT_EQ((*line(p, "overtime:1:5:3"))["label"], "平日加班 第 3 小時起");
  EXPECT_EQ(p["inputs"]["wage_base"], 36000);
  EXPECT_EQ(doc["attendance_rules"], "derived_v3");
}

TEST_F(PayrollCompute, OvertimeBeyondFortySixHoursIsExemptProRata) {
  // 25 weekdays of 120 approved minutes at 36,000: one bucket of 3,000 minutes worth 10,000.
  const auto u = month_.staff({.base = 36000, .insured = 36300});
  json rows = json::array();
  // Each day stays within the first two hours, so the 5/3 tier gets nothing and all 25 days add up
  // in a single 4/3 line.
  for (int d = 1; d <= 25; ++d)
    rows.push_back(test::day_row(u, fmt::format("2025-03-{:02}", d), {{"overtime_approved_minutes", 120}}));
  month_.close("2025-03", {{"daily_rows", rows}});
  const json p = person(compute("2025-03"), u);
  EXPECT_EQ(lines(p), "overtime:0:4:3 10000");
  const json& ot = p["tax_exempt"]["overtime"];
  // 46 hours are 2,760 minutes, and 10,000 × 2,760 / 3,000 = 9,200. The exemption is a share of
  // the pay by minutes, not the pay of particular days.
  EXPECT_EQ(ot["exempt"], 9200);
  EXPECT_EQ(ot["pool46_minutes"], 3000);
  EXPECT_EQ(ot["formula"],
            "平日＋休息日（含國定／例假第 9 小時起）加班 50 小時 0 分，超過每月 46 小時；加班費 10,000 元 × 46 小時 ÷ "
            "實際時數＝免稅 9,200 元，其餘應稅");
  // The remaining 800 stays taxable, so the month's taxable amount is 36,800.
  EXPECT_EQ(p["monthly_taxable"], 36000 + 10000 - 9200);
}

// A salary change inside the month cuts it into segments. The first one keeps the plain line key
// and later ones get "@" with their first day, so both can hold the same tier without a key clash.
TEST_F(PayrollCompute, SegmentLabelsNameTheirFirstDay) {
  const auto u = month_.staff({.base = 30000, .insured = 36300});
  month_.profile(u, {.base = 36000, .insured = 36300, .effective = "2025-03-16"});
  month_.close("2025-03", {{"daily_rows",
                            {test::day_row(u, "2025-03-05", {{"overtime_approved_minutes", 60}}),
                             test::day_row(u, "2025-03-20", {{"overtime_approved_minutes", 60}})}}});
  const json p = person(compute("2025-03"), u);
  // The lines are printed on failure, since a missing suffix shows up there as a differently named
  // key.
  ASSERT_NE(line(p, "overtime:0:4:3@2025-03-16"), nullptr) << lines(p);
  EXPECT_EQ((*line(p, "overtime:0:4:3"))["label"], "平日加班 前 2 小時（3/1 起）");
  EXPECT_EQ((*line(p, "overtime:0:4:3@2025-03-16"))["label"], "平日加班 前 2 小時（3/16 起）");
  EXPECT_EQ(p["inputs"]["base_salary"], 36000) << "the last segment's salary";
}

// All cases share one month and one computation, one person per case. This keeps the table cheap,
// but each case must be decided by that person's own profile.
TEST_F(PayrollCompute, PremiumsPensionAndFivePercentWithholding) {
  struct Case {
    std::string what;
    PayStaff staff;
    std::string member;
    // Expected amounts are whole dollars. The labour share is worked out in integer arithmetic,
    // 30,300 × 23 / 1000 = 696, dropping the fraction of 696.9, while the disaster premium of
    // 63.63 is expected as 64. The withholding pair sits on both sides of its limit: exactly 2,000
    // is not withheld, 2,001 is withheld whole.
    std::int64_t expected;
  } cases[] = {
      {"6 % of 45,800", {.base = 45800, .insured = 45800}, "pension_employer", 2748},
      {"voluntary 6 % of 45,800", {.base = 45800, .insured = 45800, .voluntary_rate = 6}, "pension_voluntary", 2748},
      {"labour share of 30,300", {}, "labor_employee", 30300 * 23 / 1000},
      {"disaster 21 bp of 30,300", {}, "disaster_employer", 64},
      {"5 % of 40,000 is at most 2,000", {.base = 40000, .insured = 40100, .method = "five_percent"}, "withholding", 0},
      {"5 % of 40,020", {.base = 40020, .insured = 40100, .method = "five_percent"}, "withholding", 2001},
      {"no pension", {.pension_status = "none"}, "pension_employer", 0},
      {"disaster only pays no labour premium", {.labor_status = "disaster_only"}, "labor_employee", 0},
  };
  std::vector<std::uint32_t> users;
  // The user numbers are collected in case order, so users[i] belongs to cases[i] in the check
  // below.
  for (const auto& c : cases) users.push_back(month_.staff(c.staff));
  month_.close("2025-03");
  const json doc = compute("2025-03");
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(person(doc, users[i])["insurance"][cases[i].member], cases[i].expected) << cases[i].what;
}

// A profile rate of 0 means "not set" and falls back to the default of 21, whereas 15 is kept
// although it is lower. The source member records which of the two was used, so the document
// explains its own rate.
TEST_F(PayrollCompute, CompanyDefaultDisasterRateReplacesOnlyAZeroProfileRate) {
  month_.company_disaster_rate(21);
  const auto zero = month_.staff({.disaster_bp = 0});
  const auto own = month_.staff({.disaster_bp = 15});
  month_.close("2025-03");
  const json doc = compute("2025-03");
  EXPECT_EQ(person(doc, zero)["inputs"]["disaster_rate_basis_points"], 21);
  EXPECT_EQ(person(doc, zero)["inputs"]["disaster_rate_source"], "company_default");
  EXPECT_EQ(person(doc, own)["inputs"]["disaster_rate_basis_points"], 15);
  EXPECT_EQ(person(doc, own)["inputs"]["disaster_rate_source"], "profile");
}

// The threshold is four times the insured salary, 4 × 30,000 = 120,000, and is measured against
// the year's bonuses so far. January's 100,000 stays below it; June's 50,000 brings the total to
// 150,000.
TEST_F(PayrollCompute, BonusPremiumCountsTheYearFromEarlierApprovedRuns) {
  const auto u = month_.staff({.base = 30000, .insured = 30000});
  month_.item(u, "2025-01", {.kind = "bonus", .label = "年終", .amount = 100000, .payment_date = "2025-01-20",
                             .nhi_company_salary = true, .nhi_employee_bonus = true});
  month_.close("2025-01");
  const json january = compute("2025-01");
  EXPECT_EQ(person(january, u)["insurance"]["health_supplementary_base"], 0) << "threshold 120,000";
  // January has to be stored as an approved run before June is computed, because June takes the
  // earlier bonus from that run's text.
  month_.approved_run("2025-01", snapshot_text(january));

  month_.item(u, "2025-06", {.kind = "bonus", .label = "績效", .amount = 50000, .payment_date = "2025-06-20",
                             .nhi_company_salary = true, .nhi_employee_bonus = true});
  month_.close("2025-06");
  const json june = person(compute("2025-06"), u);
  // 100,000 + 50,000 − 120,000 = 30,000 is the part of the June bonus above the threshold, and
  // 2.11 % of it is the 633 checked next.
  EXPECT_EQ(june["insurance"]["health_supplementary_base"], 30000);
  EXPECT_EQ(june["insurance"]["health_supplementary_employee"], 633);
}

// The stored text of an earlier run goes through a JSON reader that must accept valid variants of
// spacing, escapes and member order. It must also refuse malformed text with an error instead of
// computing on a partial year.
TEST_F(PayrollCompute, EarlierRunTextsAreReadAsJson) {
  // Counted, a January bonus of 100,000 puts 30,000 of this month's 50,000 above the 120,000 threshold.
  const std::string bonus =
      R"({"amount":100000,"kind":"bonus","nhi_employee_bonus":true,"payment_date":"2025-01-20","section":"gross"})";
  // In the second case the kind is spelled with an escape that decodes to "bonus", so comparing
  // raw bytes would miss it. A user number of -1 matches nobody: the bonus is left out and 50,000
  // alone gives a base of 0. The lone surrogate sits in an unrelated member and still invalidates
  // the whole text.
  struct Case {
    std::string what;
    std::string text;
    std::string expected;  // the March base, or the error
  } cases[] = {
      {"compact", R"({"people":[{"items":[)" + bonus + R"(],"user_no":1}]})", "30000"},
      {"spaces, escapes and other members",
       " {\"a\":[1,-2.5e3,{\"x\":null}],\"people\" : [ {\"items\" : [ {\"amount\":100000,\"kind\":\"bo\\u006eus\","
       "\"nhi_employee_bonus\":true,\"payment_date\":\"2025-01-20\",\"label\":\"\\ud83d\\ude00\\n\"} ],"
       "\"inputs\":{\"x\":{\"y\":[]}},\"name\":\"\\\"林\\\"\",\"user_no\":1} ] } ",
       "30000"},
      {"user number not unsigned", R"({"people":[{"items":[)" + bonus + R"(],"user_no":-1}]})", "0"},
      {"trailing comma", R"({"people":[{"items":[)" + bonus + R"(,],"user_no":1}]})", "2025-01 定稿薪資快照格式無效"},
      {"lone surrogate", R"({"people":[],"n":"\udc00"})", "2025-01 定稿薪資快照格式無效"},
      {"cut short", R"({"people":[)", "2025-01 定稿薪資快照格式無效"},
      {"two values", R"({} {})", "2025-01 定稿薪資快照格式無效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The texts name user number 1, so each case needs a new database in which the first person
    // added gets that number.
    test::TempDir dir;
    auto conn = db::open_database(dir.file("veko.db"));
    ASSERT_TRUE(conn);
    test::PayrollMonth m(*conn);
    m.official_tables();
    const auto u = m.staff({.base = 30000, .insured = 30000});
    m.approved_run("2025-01", c.text);
    m.item(u, "2025-03", {.kind = "bonus", .label = "績效", .amount = 50000, .payment_date = "2025-03-20",
                          .nhi_employee_bonus = true});
    m.close("2025-03");
    auto doc = compute_payroll_snapshot(*conn, "2025-03");
    // The base and the error message share one string, which lets a single expected column cover
    // both outcomes.
    const std::string got = doc ? person(*doc, u)["insurance"]["health_supplementary_base"].dump() : doc.error().message;
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(PayrollCompute, DerivedLeaveBonusRecurringWorkAndAnnualLeaveLines) {
  // The kind is written both as the type of leave and as the way payroll treats it. Neither needs
  // to differ in these cases, where the payroll treatment is what is tested.
  auto leave = [](std::uint32_t u, const std::string& as, const std::string& date, std::int64_t minutes) {
    return json{{"user_no", u}, {"payroll_as", as}, {"leave_type", as}, {"start_date", date}, {"minutes", minutes}};
  };
  // Minutes already used earlier in the year, by kind of leave. They move the yearly limits, so
  // the same request can be half paid for one person and unpaid for another.
  auto ytd = [](std::uint32_t u, json minutes) { return json{{"user_no", u}, {"minutes", std::move(minutes)}}; };
  struct Case {
    std::string what;
    PayStaff staff;
    std::string month;
    // This is a function because the rows of a close carry the user number, which is known only
    // after the person has been added.
    std::function<json(std::uint32_t)> close;  // members of the close for this person
    std::string expected;                     // "key amount" lines
    std::function<void(test::PayrollMonth&, std::uint32_t)> setup = nullptr;
  } cases[] = {
      {"one sick day is half paid",
       {},
       "2025-03",
       [&](std::uint32_t u) { return json{{"leave", {{"day_minutes", 480}, {"requests", {leave(u, "sick", "2025-03-04", 480)}}}}}; },
       "leave:half_paid -500"},
      {"sick beyond 30 days a year is unpaid",
       {},
       "2025-03",
       [&](std::uint32_t u) {
         // 20 sick days are already used, so 10 of these 15 fit into the 30 half-paid days. At
         // 30,000 / 30 = 1,000 a day, 10 days lose 500 each and the other 5 lose 1,000 each: 5,000
         // on both lines.
         json days = json::array();
         for (int d = 1; d <= 15; ++d) days.push_back({{"work_date", fmt::format("2025-03-{:02}", d)}, {"minutes", 480}});
         return json{{"leave",
                      {{"day_minutes", 480},
                       {"requests", {{{"user_no", u}, {"payroll_as", "sick"}, {"days", days}}}},
                       {"year_to_date", {ytd(u, {{"sick", 20 * 480}})}}}}};
       },
       "leave:half_paid -5000 | leave:unpaid_sick -5000"},
      {"menstrual beyond three days joins sick leave",
       {},
       "2025-03",
       [&](std::uint32_t u) {
         // Two days were used before, so the first request is the third menstrual day and the
         // second one passes the limit of three and counts as sick leave. Both are half paid and
         // end up in one line: 2 × 500 = 1,000.
         return json{{"leave",
                      {{"day_minutes", 480},
                       {"requests", {leave(u, "menstrual", "2025-03-03", 480), leave(u, "menstrual", "2025-03-20", 480)}},
                       {"year_to_date", {ytd(u, {{"menstrual", 2 * 480}})}}}}};
       },
       "leave:half_paid -1000"},
      {"personal leave of 240 minutes",
       {},
       "2025-03",
       [&](std::uint32_t u) { return json{{"leave", {{"day_minutes", 480}, {"requests", {leave(u, "personal", "2025-03-04", 240)}}}}}; },
       "leave:personal -500"},
      {"hourly staff: sick half paid, personal nothing, annual paid",
       {.base = 0, .insured = 27470, .pay_type = "hourly", .rate = 200},
       "2025-03",
       [&](std::uint32_t u) {
         // Hourly pay contains nothing for hours not worked, so paid leave appears as an addition
         // instead of a deduction. Eight hours at 200 give 1,600 for annual leave and 800 for sick
         // leave; personal leave produces no line at all.
         return json{{"leave",
                      {{"day_minutes", 480},
                       {"requests",
                        {leave(u, "sick", "2025-03-04", 480), leave(u, "personal", "2025-03-05", 480),
                         leave(u, "annual", "2025-03-06", 480)}}}}};
       },
       "paid_leave:half 800 | paid_leave:full 1600"},
      {"daily rate for weekday work",
       {.base = 0, .insured = 27470, .pay_type = "daily", .rate = 1600},
       "2025-03",
       [&](std::uint32_t u) {
         // Five weekday rows at the daily rate of 1,600 make 8,000. The number of rows decides the
         // pay, as this person has no base salary.
         json rows = json::array();
         for (int d = 3; d <= 7; ++d) rows.push_back(test::day_row(u, fmt::format("2025-03-{:02}", d)));
         return json{{"daily_rows", rows}};
       },
       "work_pay 8000"},
      {"rest day of 600 minutes in three tiers",
       {.base = 36000, .insured = 36300},
       "2025-03",
       [&](std::uint32_t u) {
         // Ten hours on a rest day fill three tiers at an hourly wage of 150: 2 h × 4/3 = 400, 6 h
         // × 5/3 = 1,500 and 2 h × 8/3 = 800.
         return json{{"daily_rows",
                      {test::day_row(u, "2025-03-08", {{"day_kind", "rest"}, {"overtime_approved_minutes", 600},
                                                        {"actual_worked_minutes", 600}})}}};
       },
       "overtime:10:4:3 400 | overtime:11:5:3 1500 | overtime:12:8:3 800"},
      {"expired comp-off of a rest day",
       {.base = 36000, .insured = 36300},
       "2025-03",
       [&](std::uint32_t u) {
         // The 150 minutes are paid by the rest-day tiers, 400 for the first two hours and 125 for
         // the last 30 minutes, together 525. The second entry is marked void on expiry and adds
         // nothing despite its 600 minutes.
         return json{{"comp_off_expired",
                      {{{"user_no", u}, {"expires_on", "2025-03-10"}, {"remaining_minutes", 150}, {"on_expiry", "pay"},
                        {"pay_class", "rest"}},
                       {{"user_no", u}, {"expires_on", "2025-03-11"}, {"remaining_minutes", 600}, {"on_expiry", "void"}}}}};
       },
       "comp_off_expired 525"},
      {"recurring allowance prorated in a partial month; deduction after tax",
       {.start = "2025-04-11"},
       "2025-04",
       [](std::uint32_t) { return json::object(); },
       "recurring:1 2000 | recurring:2 -500",
       [](test::PayrollMonth& m, std::uint32_t u) {
         // Employment from 11 to 30 April covers 20 of 30 days, so the allowance becomes 3,000 ×
         // 20 / 30 = 2,000. The deduction is taken whole at 500.
         m.recurring(u, "allowance", "交通津貼", 3000, false, "2025-04");
         m.recurring(u, "deduction", "福利金", 500, false, "2025-01", "", false);
       }},
      {"national holiday worked without an overtime request",
       {.base = 36000, .insured = 36300},
       "2025-03",
       [&](std::uint32_t u) { return json{{"daily_rows", {test::day_row(u, "2025-03-03", {{"day_kind", "holiday"}})}}}; },
       "overtime:20:1:1 1200"},
      {"hourly staff working 540 minutes on a scheduled holiday",
       {.base = 0, .insured = 27470, .pay_type = "hourly", .rate = 200},
       "2025-03",
       [&](std::uint32_t u) {
         // The holiday itself is paid at 8 × 200 = 1,600, and the first eight hours worked add the
         // same again. The ninth hour is paid at 4/3: 266.67, rounded to 267.
         return json{{"daily_rows", {test::day_row(u, "2025-03-03", {{"day_kind", "holiday"}, {"actual_worked_minutes", 540},
                                                                     {"observed_minutes", 540}})}}};
       },
       "holiday_pay 1600 | overtime:20:1:1 1600 | overtime:21:4:3 267"},
      {"regular day off with punches but no approval",
       {.base = 36000, .insured = 36300},
       "2025-03",
       [&](std::uint32_t u) { return json{{"daily_rows", {test::day_row(u, "2025-03-09", {{"day_kind", "regular_off"}})}}}; },
       ""},
      {"salary change on the 16th splits overtime by segment",
       {.base = 30000, .insured = 36300},
       "2025-03",
       [&](std::uint32_t u) {
         // One hour falls on each side of the change. At 30,000 it is worth 125 × 4/3 = 166.67,
         // rounded to 167, and at 36,000 it is worth 150 × 4/3 = 200.
         return json{{"daily_rows",
                      {test::day_row(u, "2025-03-05", {{"overtime_approved_minutes", 60}}),
                       test::day_row(u, "2025-03-20", {{"overtime_approved_minutes", 60}})}}};
       },
       "overtime:0:4:3 167 | overtime:0:4:3@2025-03-16 200",
       [](test::PayrollMonth& m, std::uint32_t u) {
         // The second profile takes effect on the 16th and leaves the first one in force for the
         // days before.
         m.profile(u, {.base = 36000, .insured = 36300, .effective = "2025-03-16"});
       }},
      {"untaken annual leave at separation, already paid",
       {.end = "2025-03-31"},
       "2025-03",
       [&](std::uint32_t u) { return json{{"leave", {{"day_minutes", 480}, {"year_to_date", {ytd(u, {{"annual", 3 * 480}})}}}}}; },
       "annual_leave_payout 6000",
       [](test::PayrollMonth&, std::uint32_t) {}},
  };
  // Each case has its own database, so line ids such as recurring:1 start afresh and no leave or
  // profile leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto conn = db::open_database(dir.file("veko.db"));
    ASSERT_TRUE(conn);
    test::PayrollMonth m(*conn);
    m.official_tables();
    const auto u = m.staff(c.staff);
    if (c.setup) c.setup(m, u);
    // The case is picked by the start of its description, so rewording "untaken" would silently
    // drop the balance it needs. 7 entitled and 2 carried days less 3 taken leave 6 days, at 1,000
    // each 6,000.
    if (c.what.starts_with("untaken")) {
      ASSERT_TRUE(conn->execute("INSERT INTO attendance_leave_balances(user_no,year,leave_type,entitled_days,carry_days,"
                                "updated_by) VALUES(?1,2025,'annual',7,2,1)",
                                u));
    }
    // People, profiles and recurring items are in place before the month is closed, and the close
    // must exist before the computation.
    m.close(c.month, c.close(u));
    auto doc = compute_payroll_snapshot(*conn, c.month);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(lines(person(*doc, u)), c.expected);
  }
}

// April has 30 days, which makes the fractions easy to follow: hired on the 11th, a person has 20
// / 30 of 2,000, or 1,333. One personal day costs 2,000 / 30 = 67 and leaves 1,933.
TEST_F(PayrollCompute, AttendanceBonusNotes) {
  struct Case {
    std::string what;
    // The sick case configures 5 protected days, yet the formula speaks of 10: a lower setting
    // does not shorten the protection. Likewise, annual leave marked as affecting the bonus still
    // takes nothing from it.
    json rules;
    PayStaff staff;
    json requests;
    std::int64_t amount;
    std::string formula;
  } cases[] = {
      {"full month, no leave", {{"attendance_bonus_amount", 2000}}, {}, json::array(), 2000,
       "全勤 2,000 元：本月沒有影響全勤的請假，全額發給；發 2,000 元"},
      {"hired on the 11th, prorated", {{"attendance_bonus_amount", 2000}}, {.start = "2025-04-11"}, json::array(), 1333,
       "全勤 2,000 元：依在職月薪日數比例 20/30（基準 2,000 元）；發 1,333 元"},
      {"hired on the 11th, none for a partial month",
       {{"attendance_bonus_amount", 2000}, {"bonus_partial_month", "none"}},
       {.start = "2025-04-11"},
       json::array(),
       0,
       "全勤 2,000 元：破月到離職，依公司設定須做滿整月才發全勤；發 0 元"},
      {"one personal day pro rata",
       {{"attendance_bonus_amount", 2000}, {"affects", {{"personal", true}}}},
       {},
       {{{"payroll_as", "personal"}, {"start_date", "2025-04-14"}, {"minutes", 480}}},
       1933,
       "全勤 2,000 元：事假 1 日，依比例扣 67 元（全勤 ÷ 30 × 日數）；發 1,933 元"},
      {"sick within the protected ten days",
       {{"attendance_bonus_amount", 2000}, {"affects", {{"sick", true}}}, {"sick_protected_days", 5}},
       {},
       {{{"payroll_as", "sick"}, {"start_date", "2025-04-14"}, {"minutes", 720}}},
       2000,
       "全勤 2,000 元：病假 1.5 日，本年累計 1.5 日，在保障 10 日內，不扣；發 2,000 元"},
      {"annual leave never counts",
       {{"attendance_bonus_amount", 2000}, {"affects", {{"annual", true}}}},
       {},
       {{{"payroll_as", "annual"}, {"start_date", "2025-04-14"}, {"minutes", 2400}}},
       2000,
       "全勤 2,000 元：本月沒有影響全勤的請假，全額發給；發 2,000 元"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto conn = db::open_database(dir.file("veko.db"));
    ASSERT_TRUE(conn);
    test::PayrollMonth m(*conn);
    m.official_tables();
    m.rules(c.rules);
    const auto u = m.staff(c.staff);
    json requests = c.requests;
    // The table cannot know the user number, so it is filled in on a copy of the requests before
    // they go into the close.
    for (json& r : requests) r["user_no"] = u;
    m.close("2025-04", {{"leave", {{"day_minutes", 480}, {"requests", requests}}}});
    auto doc = compute_payroll_snapshot(*conn, "2025-04");
    ASSERT_TRUE(doc) << doc.error().message;
    const json* bonus = line(person(*doc, u), "attendance_bonus");
    // The line is expected even when the bonus is 0, because its formula tells the employee why
    // nothing was paid.
    ASSERT_NE(bonus, nullptr);
    EXPECT_EQ((*bonus)["amount"], c.amount);
    EXPECT_EQ((*bonus)["formula"], c.formula);
  }
}

// Sums that leave the signed 64-bit range must end the run with an error naming the total or
// person concerned, since a wrapped amount could look like ordinary pay.
TEST_F(PayrollCompute, AmountsNearTheTopOfTheRangeStopTheRun) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string what;
    PayStaff staff;
    // Each amount fits by itself. Two items of kMax / 2 + 1 add up to kMax + 1, one too many even
    // before the salary. In the last case 30,000 of salary plus kMax − 30,000 is exactly kMax, so
    // gross passes and the employer's contributions on top overflow.
    std::vector<PayItem> items;
    bool wage_allowance;
    std::string error;
  } cases[] = {
      {"gross", {.name = "甲"}, {{.amount = kMax / 2 + 1}, {.amount = kMax / 2 + 1}}, false,
       "應發薪資總額超出整數可表示範圍；已停止試算"},
      {"wage base", {.name = "乙", .base = kMax - 10}, {}, true, "乙 的加班或請假金額超出整數可表示範圍；已停止試算"},
      {"employer cost above a gross that still fits", {.name = "丙"}, {{.amount = kMax - 30000}}, false,
       "雇主成本總額超出整數可表示範圍；已停止試算"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto conn = db::open_database(dir.file("veko.db"));
    ASSERT_TRUE(conn);
    test::PayrollMonth m(*conn);
    m.official_tables();
    const auto u = m.staff(c.staff);
    for (const auto& i : c.items) m.item(u, "2025-03", i);
    // The allowance of 100 counts towards the wage base, and kMax − 10 + 100 exceeds the range.
    if (c.wage_allowance) m.recurring(u, "allowance", "職務加給", 100, true, "2025-01");
    m.close("2025-03");
    auto doc = compute_payroll_snapshot(*conn, "2025-03");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, c.error);
  }
}

TEST_F(PayrollCompute, UnchangedDataDiffersOnlyInGeneratedAt) {
  const auto u = month_.staff({});
  month_.item(u, "2025-03", {.kind = "deduction", .label = "借支", .amount = 500});
  month_.close("2025-03");
  json first = compute("2025-03");
  // Without moving the clock both documents could carry the same time, and the check that
  // generated_at differs would fail.
  fake.advance(std::chrono::minutes(5));
  json second = compute("2025-03");
  EXPECT_NE(first["generated_at"], second["generated_at"]);
  // Evening out the one member allowed to differ lets the texts be compared as a whole, which also
  // covers number formatting and member order.
  second["generated_at"] = first["generated_at"];
  EXPECT_EQ(snapshot_text(first), snapshot_text(second));
  const json& p = person(first, u);
  // The total holds the deduction as a positive 500, while the line itself carries it as -500.
  EXPECT_EQ(p["manual_deduction"], 500);
  EXPECT_EQ(lines(p), "item:1 -500");
  EXPECT_EQ(p["items"][0]["section"], "after_tax");
}

// With someone left out, the employer's supplementary premium cannot be finished. It is therefore
// reported as null and marked incomplete, which keeps it apart from a computed 0.
TEST_F(PayrollCompute, ExcludedPersonLeavesTheEmployerPremiumOpen) {
  const auto u = month_.staff({.included = false, .note = "留職停薪"});
  month_.close("2025-03");
  const json doc = compute("2025-03");
  EXPECT_EQ(person(doc, u)["reason"], "留職停薪");
  EXPECT_EQ(doc["totals"]["employee_count"], 0);
  EXPECT_EQ(doc["totals"]["supplementary_health_complete"], false);
  EXPECT_TRUE(doc["totals"]["supplementary_health_employer"].is_null());
  EXPECT_EQ(doc["warnings"][0], "員工 未納入本月試算：留職停薪");
}

// The user number once belonged to someone who has since retired, so an old row without a person
// could be either holder's. The computation still succeeds, but the document carries a blocker,
// even though the row dates from 2023 and not from the month computed.
TEST_F(PayrollCompute, RowsOfAPositionThatChangedHandsBlockApproval) {
  const auto u = month_.staff({});
  ASSERT_TRUE(conn_->execute("INSERT INTO person_identity(user_no,retired_at) VALUES(?1,'2024-01-01 00:00:00')", u));
  ASSERT_TRUE(conn_->execute("INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,status,"
                             "requested_by) VALUES(?1,'2023-05-02','2023-05-02','personal','x','approved',1)",
                             u));
  // Without person_id the row is tied to the position alone, which is the state the count looks
  // for.
  ASSERT_TRUE(conn_->execute("UPDATE attendance_leave_requests SET person_id=NULL"));
  month_.close("2025-03");
  const json doc = compute("2025-03");
  EXPECT_EQ(doc["blockers"], json::array({"有 1 筆舊請假、加班或薪資資料無法確認是哪一位（位置換過人），請在健檢區逐筆指定後再定稿"}));
  // A fallback of -1 can never equal a real count, so a failed query does not pass as a result.
  EXPECT_EQ(count_unattributed_legacy_rows(*conn_).value_or(-1), 1);
}

// These conditions fail the whole computation instead of adding a warning or a blocker, so no
// document is produced.
TEST_F(PayrollCompute, RefusalsBeforeAnyoneIsComputed) {
  struct Case {
    std::string what;
    std::function<void(test::PayrollMonth&, db::Connection&)> setup;
    std::string error;
  } cases[] = {
      {"no close", [](test::PayrollMonth& m, db::Connection&) { m.staff({}); }, "請先完成並鎖定同月份考勤月結，再進行薪資試算"},
      {"hire date with slashes",
       [](test::PayrollMonth& m, db::Connection&) {
         // The employment ended in 2019, long before the month, and still the malformed hire date
         // is refused instead of the person being skipped.
         m.staff({.start = "2025/01/02", .end = "2019-01-01"});
         m.close("2025-03");
       },
       "人員 #1 的到職日資料「2025/01/02」無效；請修正後再試算"},
      {"changed close byte",
       [](test::PayrollMonth& m, db::Connection& c) {
         m.staff({});
         m.close("2025-03");
         // Replacing digits alters the stored text after the close was made, so it no longer
         // agrees with its integrity check.
         ASSERT_TRUE(c.execute("UPDATE attendance_period_closes SET snapshot_json=replace(snapshot_json,'4','5')"));
       },
       "2025-03 的考勤月結快照完整性驗證失敗；已停止薪資試算"},
      {"item of an excluded person",
       [](test::PayrollMonth& m, db::Connection&) {
         const auto u = m.staff({.included = false});
         // An item for someone who is not computed would vanish from the totals unnoticed, so it
         // stops the run until it is removed or the person is included.
         m.item(u, "2025-03", {.amount = 100});
         m.close("2025-03");
       },
       "有 1 筆薪資項目不會納入本月份試算；請確認人員任職期間與計薪狀態，或移除項目後再試算"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto conn = db::open_database(dir.file("veko.db"));
    ASSERT_TRUE(conn);
    test::PayrollMonth m(*conn);
    m.official_tables();
    c.setup(m, *conn);
    auto doc = compute_payroll_snapshot(*conn, "2025-03");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, c.error);
  }
}

// Each case reads one part of the document, chosen by its check column, and flattens it into a
// string for comparison.
TEST_F(PayrollCompute, MealNonMonthlyBonusesLegacyItemsAndMinimumWage) {
  struct Case {
    std::string what;
    // The close's schema selects the rules. The same legacy item of 700 stays out of gross under
    // 4, where it is merely listed, and counts under 2, giving 30,700.
    std::int64_t schema;
    std::vector<PayStaff> staff;
    // The two bonus cases differ in one payment date: 50,000 + 50,000 on the same day is taxed at
    // 5 %, 5,000, while 50,000 on each of two days stays under the threshold and is taxed 0.
    std::vector<PayItem> items;  // of the first person
    std::string check;           // what to read from the document
    std::string expected;
    bool minimum_wage = false;
  } cases[] = {
      {"meal allowance of 3,000 is tax-free", 4, {{}}, {}, "meal", "3000 3000 伙食費 3,000 元，在每月 3,000 元內全數免稅"},
      {"meal allowance of 3,001 leaves one taxable dollar", 4, {{}}, {{.kind = "adjustment", .amount = 1, .target = "meal"}},
       "meal", "3001 3000 伙食費 3,001 元，3,000 元免稅、1 元應稅"},
      {"two bonuses paid on one date reach the threshold together", 4, {{}},
       {{.kind = "bonus", .amount = 50000, .payment_date = "2025-03-20", .withholding = "nonmonthly_5"},
        {.kind = "bonus", .amount = 50000, .payment_date = "2025-03-20", .withholding = "nonmonthly_5"}},
       "nonmonthly", "5000"},
      {"on two dates each stays below it", 4, {{}},
       {{.kind = "bonus", .amount = 50000, .payment_date = "2025-03-20", .withholding = "nonmonthly_5"},
        {.kind = "bonus", .amount = 50000, .payment_date = "2025-03-21", .withholding = "nonmonthly_5"}},
       "nonmonthly", "0"},
      {"a legacy-imported item is only shown under derived rules", 4, {{}},
       {{.amount = 700, .origin = "legacy_import"}}, "gross", "30000 legacy 1"},
      {"and counts under the legacy rules", 2, {{}}, {{.amount = 700, .origin = "legacy_import"}}, "gross", "30700 legacy 0"},
      {"a daily person under an older close is excluded", 2,
       {{}, {.name = "日薪", .base = 0, .insured = 27470, .pay_type = "daily", .rate = 1600}}, {}, "second",
       "excluded 日薪或時薪要依新版考勤月結（v3）推導工資；請重開本月考勤並重新月結"},
      {"an hourly rate at the minimum wage gives no warning", 4,
       {{}, {.name = "時薪", .base = 0, .insured = 27470, .pay_type = "hourly", .rate = 190}}, {}, "warnings", "", true},
      {"one dollar less does", 4,
       {{}, {.name = "時薪", .base = 0, .insured = 27470, .pay_type = "hourly", .rate = 189}}, {}, "warnings",
       "時薪 的時薪 189 元低於基本時薪（2025-03-01 起 190 元）⚠", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto conn = db::open_database(dir.file("veko.db"));
    ASSERT_TRUE(conn);
    test::PayrollMonth m(*conn);
    m.official_tables();
    if (c.minimum_wage) {
      ASSERT_TRUE(conn->execute("INSERT INTO payroll_minimum_wages(effective_from,monthly,hourly,source_note,created_by) "
                                "VALUES('2025-01-01',28590,190,'t',1)"));
    }
    std::vector<std::uint32_t> users;
    for (const auto& st : c.staff) users.push_back(m.staff(st));
    // The description decides this too: cases starting with "meal" get the recurring 3,000, to
    // which the adjustment of 1 is added for the 3,001 case.
    if (c.what.starts_with("meal")) m.recurring(users[0], "meal", "伙食津貼", 3000, false, "2025-01");
    for (const auto& i : c.items) m.item(users[0], "2025-03", i);
    m.close("2025-03", json::object(), c.schema);
    auto doc = compute_payroll_snapshot(*conn, "2025-03");
    ASSERT_TRUE(doc) << doc.error().message;
    const json& p = person(*doc, users[0]);
    std::string got;
    if (c.check == "meal") {
      const json& meal = p["tax_exempt"]["meal"];
      got = fmt::format("{} {} {}", meal["total"].dump(), meal["exempt"].dump(), meal["formula"].get<std::string>());
    } else if (c.check == "nonmonthly") {
      got = p["insurance"]["withholding_nonmonthly"].dump();
    } else if (c.check == "gross") {
      got = fmt::format("{} legacy {}", p["gross"].dump(), p["legacy_items"].size());
    } else if (c.check == "second") {
      const json& q = person(*doc, users[1]);
      got = fmt::format("{} {}", q["excluded"] == true ? "excluded" : "computed", q.value("reason", ""));
    } else {
      // Other warnings may be present, so just those about the minimum wage are collected. An
      // empty result means that 190 against a minimum of 190 is accepted.
      for (const json& w : (*doc)["warnings"])
        if (w.get<std::string>().find("低於基本") != std::string::npos) got += w.get<std::string>();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Tiers are returned even when they receive no minutes: 90 minutes on a rest day fill the first
// and leave 0 in the other two. A holiday gets the weekday codes and fractions here.
TEST(OvertimeTiers, DayClassesAndMinutes) {
  struct Case {
    std::string day_class;
    std::int64_t minutes;
    std::string expected;  // code:n/d:minutes per tier
  } cases[] = {
      {"weekday", 150, "0:4/3:120 1:5/3:30"},
      {"rest", 600, "10:4/3:120 11:5/3:360 12:8/3:120"},
      {"rest", 90, "10:4/3:90 11:5/3:0 12:8/3:0"},
      {"holiday", 30, "0:4/3:30 1:5/3:0"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& t : overtime_tier_labels(c.day_class, c.minutes))
      got += fmt::format("{}{}:{}/{}:{}", got.empty() ? "" : " ", t.code, t.numerator, t.denominator, t.minutes);
    EXPECT_EQ(got, c.expected) << c.day_class << " " << c.minutes;
  }
}

}  // namespace
}  // namespace veko::payroll
