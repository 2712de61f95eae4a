// Pairing the punches of a day without work shifts.
#include <gtest/gtest.h>

#include "attendance_workbench/rest_day_pairs.h"

namespace veko::attendance_workbench {
namespace {

using attendance::EvalPunch;

// Corrections get their own key prefix, so a correction and a device punch at the same minute stay
// distinct. The part after the T is the plain minute number, not a clock time.
EvalPunch punch(std::int64_t minute, std::string direction = "", bool correction = false) {
  EvalPunch p;
  p.key = correction ? "correction:" + std::to_string(minute) : "2025-03-01T" + std::to_string(minute);
  p.minute = minute;
  p.direction = std::move(direction);
  p.from_correction = correction;
  return p;
}

// Each pair ends with a space, which the expected texts must include; no pairs give an empty
// string.
std::string pairs_of(const RestDayPairing& r) {
  std::string s;
  for (const auto& p : r.pairs) s += std::to_string(p.start.minute) + "-" + std::to_string(p.end.minute) + " ";
  return s;
}

// A plain punch closes an open in only if no out follows before the next in: 720 closes 480 when
// 780 is an in, but is passed over when 1020 is an out. Without directions, four punches pair by
// position and three use only the outer two. Punches up to 2 minutes apart count once, measured
// from the cluster's first: 2 joins 0, but 4 starts anew. Directions are clustered apart, keeping
// the first in and the last out. With now at 200, 205 still takes part and 206 does not.
TEST(RestDayPairs, CasesTable) {
  struct Case {
    const char* name;
    std::vector<EvalPunch> listed;
    std::int64_t now;
    std::string pairs;
    // Set even when no pair forms: a lone out fills only last, while a lone punch without
    // direction fills both.
    std::optional<std::int64_t> first, last;
  } cases[] = {
      {"directions with a plain punch between", {punch(480, "in"), punch(720), punch(780, "in"), punch(1020, "out")},
       2000, "480-720 780-1020 ", 480, 1020},
      {"plain punch kept open when an out follows", {punch(480, "in"), punch(720), punch(1020, "out")}, 2000,
       "480-1020 ", 480, 1020},
      {"three without direction: first to last", {punch(480), punch(600), punch(900)}, 2000, "480-900 ", 480, 900},
      {"four without direction by position", {punch(480), punch(600), punch(700), punch(900)}, 2000, "480-600 700-900 ",
       480, 900},
      {"two ins 2 minutes apart count once, the first", {punch(480, "in"), punch(482, "in"), punch(600, "out")}, 2000,
       "480-600 ", 480, 600},
      {"two outs 2 minutes apart count once, the later", {punch(480, "in"), punch(600, "out"), punch(602, "out")}, 2000,
       "480-602 ", 480, 602},
      {"in and out a minute apart both count", {punch(480, "in"), punch(481, "out")}, 2000, "480-481 ", 480, 481},
      {"clusters 0 and 2, then 4", {punch(0), punch(2), punch(4)}, 2000, "0-4 ", 0, 4},
      {"6 minutes in the future is left out", {punch(100), punch(206)}, 200, "", 100, 100},
      {"5 minutes in the future takes part", {punch(100), punch(205)}, 200, "100-205 ", 100, 205},
      {"corrections are never clustered", {punch(480, "in", true), punch(481, "in"), punch(600, "out")}, 2000,
       "480-600 ", 480, 600},
      {"an out alone", {punch(600, "out")}, 2000, "", std::nullopt, 600},
      {"a single punch forms no pair", {punch(600)}, 2000, "", 600, 600},
  };
  for (const auto& c : cases) {
    // The empty last argument means no approved overtime, so these cases test pairing alone.
    auto r = pair_rest_day_punches(c.listed, c.now, {});
    EXPECT_EQ(pairs_of(r), c.pairs) << c.name;
    EXPECT_EQ(r.first, c.first) << c.name;
    EXPECT_EQ(r.last, c.last) << c.name;
  }
}

// The pairs are 600-720 and 780-900, 120 minutes each. Approved overtime of 660-800 overlaps the
// first by 60 and the second by 20; the gap from 720 to 780 adds nothing, although it lies inside
// the approved span.
TEST(RestDayPairs, MinutesUsedAndOvertimeOverlap) {
  auto r = pair_rest_day_punches({punch(600, "in"), punch(602, "in"), punch(720, "out"), punch(780, "in"),
                                  punch(900, "out")},
                                 2000, {{660, 800}});
  EXPECT_EQ(r.observed_minutes, 120 + 120);
  EXPECT_EQ(r.approved_overlap_minutes, 60 + 20);
  // The in at 602 was merged into the one at 600, so its key is absent; only punches that bound a
  // pair are listed, in time order.
  EXPECT_EQ(r.used_keys, (std::vector<std::string>{"2025-03-01T600", "2025-03-01T720", "2025-03-01T780",
                                                   "2025-03-01T900"}));
}

}  // namespace
}  // namespace veko::attendance_workbench
