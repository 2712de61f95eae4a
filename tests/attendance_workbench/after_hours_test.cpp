// The fixed after-hours quota: credit, shortfall and what releases the day.
#include <gtest/gtest.h>

#include "attendance_workbench/after_hours.h"

namespace veko::attendance_workbench {
namespace {

// Each row changes one thing in a common starting input, so a failing row points at a single rule.
// The loop then checks credit, shortfall, applies and flag together.
TEST(AfterHours, CreditAndShortfall) {
  Shift office;
  office.segments = {{540, 1080}};  // 09:00-18:00
  Shift lenient = office;
  lenient.early_grace = 30;
  auto base = [&](const Shift& s) {
    AfterHoursInputs in;
    in.quota = 60;
    in.required = true;
    // The input holds a pointer to the shift, so office and lenient must be locals that outlive
    // the cases; a temporary passed to base would dangle.
    in.last_shift = &s;
    // 1120 is 40 minutes past the end at 1080, so 40 of the 60 minutes are credited and 20 are
    // short.
    in.last_out = 1120;  // 18:40
    in.last_status = "已完成";
    // The quota runs out at 1080 + 60 = 1140. From that minute a shortfall is reported; the row
    // with 1139 expects none.
    in.now = 1140;  // 19:00
    return in;
  };
  struct Case {
    const char* name;
    AfterHoursInputs in;
    std::int64_t credited;
    std::optional<std::int64_t> shortfall;
    bool applies = true;
  };
  std::vector<Case> cases;
  cases.push_back({"quota 60, out 18:40", base(office), 40, 20});
  {
    auto in = base(office);
    // Under full_only a partial stay earns 0 rather than 40, yet the shortfall stays 20 because it
    // is still measured from the out punch.
    in.full_only = true;
    cases.push_back({"full only", in, 0, 20});
  }
  {
    auto in = base(lenient);
    // The missing 20 minutes fit within the 30-minute early grace, so the whole 60 is credited.
    in.full_only = true;
    cases.push_back({"full only within the early grace", in, 60, std::nullopt});
  }
  {
    auto in = base(office);
    in.now = 1139;
    cases.push_back({"before 19:00 no shortfall yet", in, 40, std::nullopt});
  }
  {
    auto in = base(office);
    in.required = false;
    cases.push_back({"not required", in, 40, std::nullopt});
  }
  {
    auto in = base(office);
    // The overtime takes 20 of the 40 minutes stayed, leaving 20 credited. It still counts towards
    // the quota: 60 - 20 - 20 = 20 short.
    in.approved_overtime = {{1080, 1100}};
    cases.push_back({"approved overtime is not credited twice", in, 20, 20});
  }
  {
    auto in = base(office);
    in.last_status = "缺上班卡";
    cases.push_back({"an incomplete pair earns nothing", in, 0, 20});
  }
  {
    auto in = base(office);
    in.last_out.reset();
    cases.push_back({"no out punch", in, 0, std::nullopt});
  }
  {
    auto in = base(office);
    // The end moves from 1080 to 1090, so leaving at 1150 completes exactly 60 minutes.
    in.end_shift = 10;
    in.last_out = 1150;
    cases.push_back({"a late arrival moves the end", in, 60, std::nullopt});
  }
  {
    auto in = base(office);
    in.leave = {{900, 1080}};
    cases.push_back({"leave over the end releases the day", in, 0, std::nullopt, false});
  }
  {
    auto in = base(office);
    in.exempt_tag = true;
    cases.push_back({"an exempt day tag", in, 0, std::nullopt, false});
  }
  {
    auto in = base(office);
    in.quota = 0;
    cases.push_back({"no quota", in, 0, std::nullopt, false});
  }
  for (const auto& c : cases) {
    auto r = after_hours_quota(c.in);
    EXPECT_EQ(r.credited, c.credited) << c.name;
    EXPECT_EQ(r.shortfall, c.shortfall) << c.name;
    EXPECT_EQ(r.applies, c.applies) << c.name;
    // The flag text must be present exactly when there is a shortfall.
    EXPECT_EQ(r.flag.has_value(), c.shortfall.has_value()) << c.name;
  }
  EXPECT_EQ(after_hours_quota(base(office)).flag.value(), "固定加班未滿 20 分");

  auto exempt = base(office);
  exempt.exemption = true;
  auto r = after_hours_quota(exempt);
  EXPECT_TRUE(r.exempt_by_request);
  EXPECT_FALSE(r.shortfall);
  EXPECT_FALSE(r.flag);

  // A window of 30 closes at 1110, before the quota ends at 1140, so it has to be extended. With
  // no quota there is nothing to extend for.
  Shift narrow = office;
  narrow.window = 30;
  EXPECT_EQ(after_hours_window_end(60, narrow), 1140);
  EXPECT_EQ(after_hours_window_end(60, office), std::nullopt);  // the window of 120 already covers it
  EXPECT_EQ(after_hours_window_end(0, narrow), std::nullopt);
}

}  // namespace
}  // namespace veko::attendance_workbench
