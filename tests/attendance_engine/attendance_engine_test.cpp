// Punch pairing against shift segments, and the shift limits it relies on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <random>

#include "attendance_engine.h"

namespace veko::attendance {
namespace {

// 09:00 to 18:00. With the default window of 60 the earliest punch that counts is minute 480: the
// first two cases below try 479 and 480.
Shift day_shift(std::int64_t window = 60) {
  Shift s;
  s.name = "日班";
  s.segments = {{540, 1080}};
  s.window = window;
  s.duplicate = 2;
  return s;
}

// The key is built from the minute alone, on a fixed date, so a test can rebuild it with
// punch(minute).key whatever direction or device the punch had. A negative minute gives a key that
// is no real time, such as "2024-03-05T00:-30"; here it serves only as an identifier.
EvalPunch punch(std::int64_t minute, std::string direction = "", std::string device = "10.0.0.5@1") {
  return EvalPunch{fmt::format("2024-03-05T{:02}:{:02}", minute / 60, minute % 60), minute, std::move(direction),
                   "device", std::move(device), false};
}

// An empty string means the punch was not set aside, so it can't be confused with a real reason.
std::string reason_of(const SegmentEvaluation& r, const std::string& key) {
  for (const auto& a : r.set_aside)
    if (a.key == key) return a.reason;
  return "";
}

// Joins the issues in order, each closed by a bar, so one string comparison checks their text,
// number and order.
std::string issues_of(const SegmentResult& s) {
  std::string out;
  for (const auto& i : s.issues) out += i + "|";
  return out;
}

TEST(EvaluateSegments, EdgeCases) {
  struct Case {
    std::string name;
    Shift shift;
    std::vector<EvalPunch> punches;
    std::int64_t now = 2000;
    std::vector<Span> leave;
    // expected
    std::optional<std::int64_t> in, out;
    std::int64_t late = 0;
    std::string status;
    std::map<std::int64_t, std::string> set_aside = {};  // minute -> reason
    std::string issues = "";
    std::int64_t offset = 0;
  };
  // Grace forgives lateness up to its length but is not deducted beyond it: with 5 minutes, 09:03
  // is 0 late and 09:06 is 6 late, not 1.
  Shift grace5 = day_shift();
  grace5.late_grace = 5;
  Shift grace2 = day_shift();
  grace2.late_grace = 2;
  // Punches at 535 and 538 are 3 minutes apart. Under 5 they form one cluster, whose first punch
  // is the clock-in and whose second is set aside as repeated; under 0 the second is merely
  // unused.
  Shift dup5 = day_shift();
  dup5.duplicate = 5;
  Shift dup0 = day_shift();
  dup0.duplicate = 0;
  // Flex moves the whole shift by the arrival delay, up to its limit. Arriving at 580 moves it by
  // 40; arriving at 610 is 70 after the start, so it moves by 60 and leaves 10 minutes late, which
  // flex_grace then forgives.
  Shift flex = day_shift();
  flex.flex = 60;
  Shift flex_grace = flex;
  flex_grace.late_grace = 10;
  // The device list applies to card punches only. The mobile punch and the approved correction
  // below come from elsewhere and must still be used, while the card punch at 540 from another
  // controller is refused, making the mobile one at 600 the clock-in.
  Shift one_device = day_shift();
  one_device.devices = {"10.0.0.5@1"};
  EvalPunch mobile = punch(600, "", "10.0.0.9@1");
  mobile.source = "mobile_gps";
  EvalPunch correction{"correction:7", 1090, "out", "核准補登 #7", "", true};

  // `now` of 2000 lies past the shift's end, so the day is judged as finished; 600 is mid-shift,
  // where a missing clock-out is no issue yet and punches up to 605 are still accepted. After an
  // in-marked 540, an unmarked punch at 560 is no clock-out but one at 570 is, leaving 1080 - 570
  // = 510 minutes early. Leave over 540 to 720 makes 720 the start for lateness: 760 is 40 late,
  // and flex does not move the shift.
  const Case cases[] = {
      {"07:59 outside the window", day_shift(), {punch(479), punch(1085, "out")}, 2000, {}, std::nullopt, 1085, 0,
       "缺上班卡", {{479, std::string(kReasonUnused)}}, "第 1 段缺上班卡|"},
      {"08:00 is the clock-in", day_shift(), {punch(480), punch(1085, "out")}, 2000, {}, 480, 1085, 0, "已完成"},
      {"cluster of two unmarked", dup5, {punch(535), punch(538), punch(1081)}, 2000, {}, 535, 1081, 0, "已完成",
       {{538, std::string(kReasonRepeated)}}},
      {"no cluster with duplicate 0", dup0, {punch(535), punch(538), punch(1081)}, 2000, {}, 535, 1081, 0, "已完成",
       {{538, std::string(kReasonUnused)}}},
      {"08:58 in under grace 2", grace2, {punch(538, "in"), punch(1085, "out")}, 2000, {}, 538, 1085, 0, "已完成"},
      {"09:03 within grace 5", grace5, {punch(543, "in"), punch(1085, "out")}, 2000, {}, 543, 1085, 0, "已完成"},
      {"09:06 counts all 6 minutes", grace5, {punch(546, "in"), punch(1085, "out")}, 2000, {}, 546, 1085, 6, "已完成",
       {}, "第 1 段遲到 6 分|"},
      {"repeated clock-in within 29 minutes", day_shift(), {punch(540, "in"), punch(560)}, 2000, {}, 540,
       std::nullopt, 0, "缺下班卡", {{560, std::string(kReasonUnused)}}, "第 1 段缺下班卡|"},
      {"30 minutes later is the clock-out", day_shift(), {punch(540, "in"), punch(570)}, 2000, {}, 540, 570, 0,
       "已完成", {}, "第 1 段早退 510 分|"},
      {"two unmarked punches are in and out", day_shift(), {punch(540), punch(560)}, 2000, {}, 540, 560, 0, "已完成",
       {}, "第 1 段早退 520 分|"},
      {"6 minutes after now is set aside", day_shift(), {punch(540, "in"), punch(606)}, 600, {}, 540, std::nullopt, 0,
       "出勤中", {{606, std::string(kReasonFuture)}}},
      {"5 minutes after now is used", day_shift(), {punch(540, "in"), punch(605)}, 600, {}, 540, 605, 0, "出勤中"},
      {"card punch of another controller", one_device, {punch(540, "", "10.0.0.6@1"), mobile, correction}, 2000, {},
       600, 1090, 60, "已完成", {{540, std::string(kReasonDevice)}}, "第 1 段遲到 60 分|"},
      {"flex 09:40 moves the shift", flex, {punch(580, "in"), punch(1140, "out")}, 2000, {}, 580, 1140, 0, "已完成",
       {}, "", 40},
      {"flex 10:10 moves by 60 and is 10 late", flex, {punch(610, "in"), punch(1140, "out")}, 2000, {}, 610, 1140, 10,
       "已完成", {}, "第 1 段遲到 10 分|", 60},
      {"flex 10:10 within a grace of 10", flex_grace, {punch(610, "in"), punch(1140, "out")}, 2000, {}, 610, 1140, 0,
       "已完成", {}, "", 60},
      {"leave at the start keeps the shift still", flex, {punch(760, "in"), punch(1080, "out")}, 2000, {{540, 720}},
       760, 1080, 40, "已完成", {}, "第 1 段遲到 40 分|", 0},
      {"leave in the morning moves the effective start", grace5, {punch(730, "in"), punch(1080, "out")}, 2000,
       {{540, 720}}, 730, 1080, 10, "已完成", {}, "第 1 段遲到 10 分|"},
      {"whole segment on leave", day_shift(), {punch(545, "in")}, 2000, {{500, 1100}}, 545, std::nullopt, 0,
       "已核准請假", {}, "請假區間有打卡|"},
  };
  for (const auto& c : cases) {
    SegmentInputs in;
    in.punches = c.punches;
    in.now = c.now;
    in.leave = c.leave;
    const auto r = evaluate_segments(c.shift, in);
    // Stops the test here on a wrong count, since segments[0] is read next.
    ASSERT_EQ(r.segments.size(), 1u) << c.name;
    const auto& s = r.segments[0];
    // Compares minutes rather than whole punches, with no punch turned into nullopt so that a
    // missing one is compared too.
    EXPECT_EQ(s.in ? std::optional(s.in->minute) : std::nullopt, c.in) << c.name;
    EXPECT_EQ(s.out ? std::optional(s.out->minute) : std::nullopt, c.out) << c.name;
    EXPECT_EQ(s.late_minutes, c.late) << c.name;
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(issues_of(s), c.issues) << c.name;
    EXPECT_EQ(r.flex_offset, c.offset) << c.name;
    // The size check catches punches set aside that the case does not list; the loop below would
    // not notice them.
    EXPECT_EQ(r.set_aside.size(), c.set_aside.size()) << c.name;
    for (const auto& [minute, reason] : c.set_aside)
      EXPECT_EQ(reason_of(r, punch(minute).key), reason) << c.name << " minute " << minute;
  }
}

TEST(EvaluateSegments, AFuturePunchWarnsAboutTheControllerClockOnce) {
  SegmentInputs in;
  in.punches = {punch(540, "in"), punch(700), punch(800)};
  in.now = 600;
  const auto r = evaluate_segments(day_shift(), in);
  // Both 700 and 800 lie beyond `now`, yet the day carries a single warning.
  EXPECT_EQ(r.day_issues, std::vector<std::string>{"打卡時間異常，請核對卡機時鐘"});
}

TEST(EvaluateSegments, MinutesOfATwoSegmentDay) {
  Shift s = day_shift();
  s.segments = {{480, 720}, {780, 1020}};
  s.breaks = {{600, 615}};
  SegmentInputs in;
  // 722 and 779 both fall in the gap between the segments. Each must go to the nearer one: 722
  // closes the first and 779 opens the second.
  in.punches = {punch(478, "in"), punch(722, "out"), punch(779, "in"), punch(1021, "out")};
  in.leave = {{900, 960}};
  in.now = 2000;
  const auto r = evaluate_segments(s, in);
  ASSERT_EQ(r.segments.size(), 2u);
  // The first segment is 240 minutes less the 15 of break; the second is a full 240. Scheduled
  // time ignores leave, and required time takes off the 60 minutes of leave from 900 to 960,
  // leaving 180 in the second.
  EXPECT_EQ(r.scheduled_minutes, 225 + 240);
  EXPECT_EQ(r.required_minutes, 225 + 180);
  // Observed time is plainly out minus in, 722 - 478, neither cut to the segment nor reduced by
  // the break. Likewise the second gives 1021 - 779 = 242 in spite of the leave.
  EXPECT_EQ(r.segments[0].observed_minutes, 244);
  EXPECT_EQ(r.segments[1].in->minute, 779);
  EXPECT_EQ(r.segments[1].observed_minutes, 242);
  EXPECT_EQ(r.used_keys.size(), 4u);
  EXPECT_TRUE(r.set_aside.empty());
}

TEST(EvaluateSegments, OutBeforeInIsFlaggedAndDropped) {
  Shift s = day_shift();
  s.segments = {{540, 720}, {780, 1080}};
  SegmentInputs in;
  // Segment 1 owns up to 750: the out-marked 600 lies before the in-marked 700.
  in.punches = {punch(600, "out"), punch(700, "in")};
  in.now = 2000;
  const auto r = evaluate_segments(s, in);
  // The in mark decides: 700 stays the clock-in although 600 came earlier, and the segment is then
  // left without a clock-out.
  EXPECT_EQ(r.segments[0].in->minute, 700);
  EXPECT_FALSE(r.segments[0].out);
  EXPECT_EQ(r.segments[0].issues.front(), "第 1 段進出順序待核對");
  EXPECT_EQ(reason_of(r, punch(600).key), kReasonUnused);
}

TEST(EvaluateSegments, AdjacentClaimedPunchesStayWithTheirShift) {
  SegmentInputs in;
  in.punches = {punch(-30, "out"), punch(540, "in"), punch(1080, "out")};
  // The punch at 23:30 of the day before was already taken by a neighbouring shift. It keeps a
  // reason of its own, and the day's own pair still completes.
  in.adjacent_claimed = {punch(-30).key};
  in.now = 2000;
  const auto r = evaluate_segments(day_shift(), in);
  EXPECT_EQ(reason_of(r, punch(-30).key), kReasonAdjacent);
  EXPECT_EQ(r.segments[0].status, "已完成");
}

// Whatever the punches, each one ends up as a segment's in or out, or set aside
// with a reason; never both and never lost.
TEST(EvaluateSegments, RandomDaysGiveEveryPunchARoleOrAReason) {
  // A fixed seed gives the same engine sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(20240305);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* directions[] = {"", "in", "out"};
  for (int round = 0; round < 3000; ++round) {
    Shift s;
    s.name = "輪班";
    const int n = pick(1, 4);
    std::int64_t at = pick(0, 1000);
    // Segments are laid out forwards with gaps of 0 to 90 minutes, so they are in order and never
    // overlap, though two may touch.
    for (int i = 0; i < n; ++i) {
      const std::int64_t len = pick(30, 240);
      s.segments.push_back({at, at + len});
      at += len + pick(0, 90);
    }
    if (s.segments.back().end - s.segments.front().start > 1440) continue;
    s.window = pick(5, 240);
    s.duplicate = pick(0, 10);
    s.late_grace = pick(0, 60);
    s.early_grace = pick(0, 60);
    // Flex is refused on shifts of more than one segment, so it is drawn for single ones only.
    if (n == 1) s.flex = pick(0, 180);
    if (pick(0, 3) == 0) s.devices = {"A"};
    // Guards the generator: the rounds must stay within the definition limits. The message is
    // dereferenced only on failure, when it is present.
    ASSERT_FALSE(validate_shift_definition(s)) << *validate_shift_definition(s);

    SegmentInputs in;
    const int count = pick(0, 8);
    for (int i = 0; i < count; ++i) {
      EvalPunch p;
      // Keys are numbered rather than made from the minute because two punches may draw the same
      // minute.
      p.key = fmt::format("p{}", i);
      // The range runs well past both ends of the day, so punches no segment can claim come up
      // too.
      p.minute = pick(-200, 2600);
      p.direction = directions[pick(0, 2)];
      p.source = pick(0, 5) == 0 ? "mobile_ip" : "device";
      p.source_device = pick(0, 1) ? "A" : "B";
      p.from_correction = pick(0, 6) == 0;
      if (pick(0, 9) == 0) in.adjacent_claimed.insert(p.key);
      in.punches.push_back(p);
    }
    // The start is at most 120 minutes after the shift's start and the end at least 120, so the
    // leave never ends before it begins. It may start before the shift or be empty.
    if (pick(0, 2) == 0) in.leave.push_back({s.segments.front().start + pick(-60, 120), s.segments.front().start + pick(120, 400)});
    in.now = pick(-100, 3000);

    const auto r = evaluate_segments(s, in);
    // Counts how often a key appears among used and set-aside punches. A lost punch reads as 0,
    // because operator[] adds a missing key with zero, and a punch with both roles reads as 2;
    // both fail the check for 1.
    std::map<std::string, int> roles;
    for (const auto& k : r.used_keys) ++roles[k];
    for (const auto& a : r.set_aside) {
      EXPECT_FALSE(a.reason.empty());
      ++roles[a.key];
    }
    for (const auto& p : in.punches) EXPECT_EQ(roles[p.key], 1) << "round " << round << " key " << p.key;
    for (const auto& seg : r.segments) {
      EXPECT_GE(seg.late_minutes, 0);
      EXPECT_GE(seg.early_minutes, 0);
      EXPECT_FALSE(seg.status.empty());
      if (seg.in && seg.out) {
        // Strictly later, so one punch can't serve as both ends of a segment.
        EXPECT_GT(seg.out->minute, seg.in->minute) << "round " << round;
      }
    }
  }
}

// The message is compared, not just the refusal, so the order of the checks matters: nine equal
// breaks also overlap, but their number is reported first. Values sit just past the limits: 600 to
// 2041 is 1441 minutes, one more than a day. Only the first segment must start on the day itself;
// a later one may start at 1450.
TEST(ValidateShiftDefinition, Limits) {
  struct Case {
    std::string name;
    std::function<void(Shift&)> change;
    std::optional<std::string> message;
  } cases[] = {
      {"night shift 22:00-06:00", [](Shift& s) { s.segments = {{1320, 1800}}; }, std::nullopt},
      {"two segments past midnight", [](Shift& s) { s.segments = {{1380, 1410}, {1450, 1500}}; }, std::nullopt},
      {"blank name", [](Shift& s) { s.name = "  "; }, "班別名稱需為 1～40 個字"},
      {"41 characters", [](Shift& s) { s.name.clear(); for (int i = 0; i < 41; ++i) s.name += "班"; },
       "班別名稱需為 1～40 個字"},
      {"no segment", [](Shift& s) { s.segments.clear(); }, "工作時段需有 1～4 段"},
      {"five segments", [](Shift& s) { s.segments = {{0, 10}, {20, 30}, {40, 50}, {60, 70}, {80, 90}}; },
       "工作時段需有 1～4 段"},
      {"start on the next day", [](Shift& s) { s.segments = {{1440, 1500}}; }, "第一段開始需位於當日"},
      {"negative start", [](Shift& s) { s.segments = {{-10, 100}}; }, "第一段開始需位於當日"},
      {"longer than a day", [](Shift& s) { s.segments = {{600, 2041}}; }, "一個班別不得超過 24 小時；請拆成不同班次"},
      {"overlapping segments", [](Shift& s) { s.segments = {{540, 720}, {700, 900}}; },
       "工作時段須依序排列、結束晚於開始且不得重疊"},
      {"nine breaks", [](Shift& s) { s.breaks.assign(9, Span{600, 601}); }, "休息時段最多 8 段"},
      {"break outside a segment", [](Shift& s) { s.breaks = {{1070, 1100}}; },
       "無薪休息須在工作段內且不得重疊；工作段之間的空檔不必再設定休息"},
      {"overlapping breaks", [](Shift& s) { s.breaks = {{700, 760}, {750, 780}}; },
       "無薪休息須在工作段內且不得重疊；工作段之間的空檔不必再設定休息"},
      {"window 4", [](Shift& s) { s.window = 4; }, "彈性到班、寬限或打卡範圍超出允許值"},
      {"duplicate 11", [](Shift& s) { s.duplicate = 11; }, "彈性到班、寬限或打卡範圍超出允許值"},
      {"flex on two segments", [](Shift& s) { s.segments = {{540, 720}, {780, 1080}}; s.flex = 10; },
       "彈性到班限單段班；多段班請明確指定各段時間"},
      {"empty device key", [](Shift& s) { s.devices = {""}; }, "考勤卡機清單無效"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh valid shift, so its message comes from that one change.
    Shift s = day_shift();
    c.change(s);
    EXPECT_EQ(validate_shift_definition(s), c.message) << c.name;
  }
}

}  // namespace
}  // namespace veko::attendance
