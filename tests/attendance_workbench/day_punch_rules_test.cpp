// Punches of the neighbouring days and the choice of an auto day's shift, with
// the candidates evaluated by the segment evaluation itself.
#include <gtest/gtest.h>

#include "attendance_workbench/day_punch_rules.h"

namespace veko::attendance_workbench {
namespace {

using attendance::EvalPunch;

// Segment minutes count from midnight of the shift's own day, so an end above 1440 falls on the
// next date: {1320, 1800} is 22:00-06:00. The window is the reach in minutes that the set-aside
// cases measure against.
Shift shift(std::vector<Span> segments, std::int64_t window = 120) {
  Shift s;
  s.name = "S";
  s.segments = std::move(segments);
  s.window = window;
  return s;
}

// The key is just the minute as text, which lets a case name the punches it expects set aside as
// "365". Two punches at the same minute would share a key, so a case must keep its minutes
// distinct.
EvalPunch punch(std::int64_t minute, std::string direction = "", bool correction = false) {
  EvalPunch p;
  p.key = std::to_string(minute);
  p.minute = minute;
  p.direction = std::move(direction);
  p.from_correction = correction;
  return p;
}

// A neighbour's shift is moved by a day before distances are compared. For the punch at 365, the
// night shift's end at 360 is 5 away and today's start at 540 is 175 away, so it is set aside; 530
// is 10 from today and stays. At 450 both are 90 away and the day before wins. The day after
// starts at 1440: 1350 is 90 from both and stays, while 1395 is 45 from it and 135 from today's
// end. With no shifts today, 400 is 40 past the night shift and inside its 120, but 481 is 121
// past and stays.
TEST(DayPunchRules, NeighbourSetAside) {
  const Shift night = shift({{1320, 1800}});  // the day before: 22:00-06:00, i.e. -120..360 here
  const Shift day = shift({{540, 1080}});
  struct Case {
    const char* name;
    std::vector<Shift> today, before, after;
    std::vector<EvalPunch> punches;
    std::set<std::string> set_aside;
  } cases[] = {
      {"night shift's out punch goes to the day before", {day}, {night}, {}, {punch(365), punch(530)}, {"365"}},
      {"tie with the day before goes to it", {shift({{540, 1080}})}, {night}, {}, {punch(450)}, {"450"}},
      {"tie with the day after stays", {shift({{540, 1260}})}, {}, {shift({{0, 480}})}, {punch(1350), punch(1395)},
       {"1395"}},
      {"no shifts today: inside the window is enough", {}, {night}, {}, {punch(400), punch(600)}, {"400"}},
      {"corrections stay", {day}, {night}, {}, {punch(365, "out", true)}, {}},
      {"outside the neighbour's window stays", {}, {night}, {}, {punch(481)}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(neighbour_set_aside(c.punches, c.today, c.before, c.after), c.set_aside) << c.name;
  // The last argument is the day offset of the shifts: at -1 the night shift ends at 1800 - 1440 =
  // 360, so 365 is 5 away. An empty shift list has no distance at all, which differs from a
  // distance of 0.
  EXPECT_EQ(shift_distance({night}, 365, -1), 5);
  EXPECT_EQ(shift_distance({}, 365, 0), std::nullopt);
}

// The fixed now of 3000 lies beyond the latest end plus window used here (1800 + 120 = 1920), so
// no candidate is still running when it is evaluated.
attendance::SegmentEvaluation run(const Shift& s, const std::vector<EvalPunch>& punches) {
  attendance::SegmentInputs in;
  in.punches = punches;
  in.now = 3000;
  return attendance::evaluate_segments(s, in);
}

// A confirmation comes first, even for a shift that has not started: index 1 wins although only 0
// started. Index 2 is past the two candidates, so the choice falls back to the single started
// shift. When both split shifts start, the only complete one is chosen. Two started single-segment
// shifts leave nothing to tell them apart, so nothing is chosen.
TEST(DayPunchRules, AutoShiftChoice) {
  const Shift day = shift({{480, 1020}}), night = shift({{1320, 1800}});
  const Shift split_a = shift({{480, 720}, {780, 1020}}, 60), split_b = shift({{540, 780}, {840, 1080}}, 60);
  struct Case {
    const char* name;
    std::vector<Shift> candidates;
    std::vector<EvalPunch> punches;
    // A zero-based position in candidates, as are the values in started, complete and chosen.
    std::optional<std::int64_t> confirmed;
    std::vector<int> started, complete;
    std::optional<int> chosen;
  } cases[] = {
      {"an in punch at 07:55 starts only the day shift", {day, night}, {punch(475, "in")}, std::nullopt, {0}, {}, 0},
      {"one of two split shifts complete", {split_a, split_b},
       {punch(480, "in"), punch(720, "out"), punch(780, "in"), punch(1020, "out")}, std::nullopt, {0, 1}, {0}, 0},
      {"single segments are never complete", {day, shift({{500, 1040}})}, {punch(480, "in"), punch(1020, "out")},
       std::nullopt, {0, 1}, {}, std::nullopt},
      {"a confirmation decides", {day, night}, {punch(475, "in")}, 1, {0}, {}, 1},
      {"a confirmation beyond the candidates is ignored", {day, night}, {punch(475, "in")}, 2, {0}, {}, 0},
      {"no punches", {day, night}, {}, std::nullopt, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<attendance::SegmentEvaluation> results;
    // Results must be pushed in candidate order, because the choice reports positions in this
    // vector and not shift names.
    for (const auto& s : c.candidates) results.push_back(run(s, c.punches));
    auto choice = choose_auto_shift(results, c.confirmed);
    EXPECT_EQ(choice.started, c.started) << c.name;
    EXPECT_EQ(choice.complete, c.complete) << c.name;
    EXPECT_EQ(choice.chosen, c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace veko::attendance_workbench
