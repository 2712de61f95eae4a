// Array-form records, the route bodies, the checked-plan cache, working minutes
// of a shift and the day window.
#include <gtest/gtest.h>

#include <thread>

#include "attendance_workbench/documents.h"
#include "clock/datetime_text.h"

namespace veko::attendance_workbench {
namespace {

// A record may come as an object or as an array in field order. A shift array needs its first two
// elements, later ones take defaults, and a twelfth is refused. Integers are strict: 1e2 is a
// float despite its whole value, and 9223372036854775808 is one above the signed 64-bit maximum.
// Spaces around the document are allowed, a second value after it is not.
TEST(DocumentForms, ReaderTable) {
  struct Case {
    const char* text;
    const char* error;  // prefix of the message; "" for success
  } cases[] = {
      {R"(["A",[[540,1080]]])", ""},
      {R"(["A",[[540,1080]],[],0,0,0,120,2,[],"",7])", ""},
      {R"(["A",[[540,1080]],[],0,0,0,120,2,[],"",7,1])", "invalid length 12, expected struct Shift with 11 elements"},
      {R"(["A"])", "invalid length 1, expected struct Shift with 11 elements"},
      {R"({"name":"A","segments":[[540]]})", "invalid length 1, expected struct Span with 2 elements"},
      {R"({"name":"A","segments":[],"window":"120"})", "invalid type: string \"120\""},
      {R"({"name":"A","segments":[],"window":1e2})", "invalid type: floating point"},
      {R"({"name":"A","segments":[],"flex":9223372036854775808})", "invalid value: integer `9223372036854775808`"},
      {R"({"name":"A","segments":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":7,"segments":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"name":"A","segments":[],"family_id":null})", ""},
      {R"( {"name":"A","segments":[]}  )", ""},
      {R"({"name":"A","segments":[]}{})", "parse error"},
      {R"("A")", "invalid type: string \"A\", expected struct Shift"},
  };
  // An empty expected text means success. Errors are matched as prefixes, so the table does not
  // fix the tail of a longer message.
  for (const auto& c : cases) {
    auto s = parse_shift(c.text);
    if (!*c.error) {
      EXPECT_TRUE(s) << c.text << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_TRUE(s.error().message.starts_with(c.error)) << c.text << ": " << s.error().message;
    }
  }
  // All eleven positions are filled, so a field moved in the array order would put the 7 somewhere
  // other than family_id.
  auto a = parse_shift(R"(["A",[[540,1080]],[],0,0,0,120,2,[],"",7])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->family_id, 7);
  EXPECT_EQ(a->segments, (std::vector<Span>{{540, 1080}}));

  // Four elements are the least a plan array can have: three are refused, and with four the
  // holiday policy falls back to "follow". The error still names the full count of 5. The nested
  // day is itself an array holding only its day type.
  auto p = parse_plan(R"(["P","free",[]])");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "invalid length 3, expected struct Plan with 5 elements");
  p = parse_plan(R"(["P","free",[["rest"]],""])");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->holiday_policy, "follow");
  EXPECT_EQ(p->days.at(0).day_type, "rest");
  auto arr = parse_arrangement(R"(["rest",[],"",1])");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message, "invalid length 4, expected struct Arrangement with 3 elements");
}

// In object form `to` may be left out and reads as none. In array form it keeps its place between
// `from` and `revision`, so leaving it out would shift the rest.
TEST(DocumentForms, RouteBodies) {
  auto a = parse_assignment(R"({"user_nos":[3,4],"plan_id":0,"from":"2025-03-01","revision":7,"reason":"r"})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->user_nos, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_FALSE(a->to);
  a = parse_assignment(R"([[3],5,"2025-03-01","2025-03-02",7,"r"])");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->to, "2025-03-02");

  // The user numbers sit just outside the unsigned 32-bit range: -1 below it and 4294967296 one
  // above its maximum. An empty reason is readable, but a missing one is refused. Unknown and
  // repeated fields are errors too, so a misspelt key cannot pass unnoticed.
  struct Case {
    const char* text;
    const char* error;
  } errors[] = {
      {R"({"user_nos":[3],"plan_id":0,"from":"2025-03-01","revision":7})", "missing field `reason`"},
      {R"({"user_nos":[-1],"plan_id":0,"from":"x","revision":7,"reason":""})", "invalid value: integer `-1`, expected u32"},
      {R"({"user_nos":[4294967296],"plan_id":0,"from":"x","revision":7,"reason":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"user_nos":[3],"plan_id":0,"from":"x","revision":7,"reason":"","extra":1})", "unknown field `extra`"},
      {R"({"user_nos":[3],"plan_id":0,"plan_id":1,"from":"x","revision":7,"reason":""})", "duplicate field `plan_id`"},
      {R"([[3],5,"2025-03-01",null,7])", "invalid length 5, expected struct Assignment with 6 elements"},
  };
  for (const auto& c : errors) {
    auto r = parse_assignment(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << ": " << r.error().message;
  }

  // A null arrangement and an absent one read the same, as an edit carrying no arrangement; only
  // the third edit has a value.
  auto b = parse_batch(
      R"({"revision":3,"edits":[{"user_no":1,"date":"2025-03-01","arrangement":null},{"user_no":2,"date":"2025-03-02"},)"
      R"({"user_no":3,"date":"2025-03-03","arrangement":{"day_type":"rest"}}],"reason":""})");
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_EQ(b->edits.size(), 3u);
  EXPECT_FALSE(b->edits[0].arrangement);
  EXPECT_FALSE(b->edits[1].arrangement);
  ASSERT_TRUE(b->edits[2].arrangement);
  EXPECT_EQ(b->edits[2].arrangement->day_type, "rest");
  // Errors inside an edit come through with the edit's own message, and one bad edit refuses the
  // whole batch.
  auto bad = parse_batch(R"({"revision":3,"edits":[{"date":"2025-03-01"}],"reason":""})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `user_no`");
  bad = parse_batch(R"({"revision":3,"edits":[[1]],"reason":""})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid length 1, expected struct DayEdit with 3 elements");
  bad = parse_batch(R"({"revision":3,"edits":[]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `reason`");
}

// Each n gives a different text, such as a plan named "P5", and the same n repeats it exactly. The
// cache test relies on both, for new entries and for hits.
std::string free_plan(int n) { return R"({"name":"P)" + std::to_string(n) + R"(","mode":"free","days":[],"cycle_start":""})"; }

// The counts hold only if the cache starts empty, which a new thread provides when the cache is
// kept per thread. A failed ASSERT leaves just the lambda; join still waits for it before the test
// ends.
TEST(DocumentForms, CheckedPlanCacheDropsAllAtTheThirtyThird) {
  std::thread([] {
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(parse_plan_cached(free_plan(i)));
    EXPECT_EQ(plan_cache_entries(), 32u);
    // Text number 5 is already held, so the plan comes back and the count stays at 32.
    auto hit = parse_plan_cached(free_plan(5));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->name, "P5");
    EXPECT_EQ(plan_cache_entries(), 32u);
    // The 33rd different text does not push out a single old entry: all 32 are dropped and the new
    // plan is stored alone, hence a count of 1.
    ASSERT_TRUE(parse_plan_cached(free_plan(32)));
    EXPECT_EQ(plan_cache_entries(), 1u);

    // A plan that reads but fails its check is refused and never kept.
    auto bad = parse_plan_cached(R"({"name":"P","mode":"free","days":[{"day_type":"rest"}],"cycle_start":""})");
    // A free plan must have no days, so this one parses and then fails the plan check. The count
    // of 1 below shows that the refusal neither added an entry nor cleared the cache.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "自由排班格式無效");
    EXPECT_EQ(plan_cache_entries(), 1u);
    // Over 128 KiB: answered, not kept.
    std::string big = R"({"name":"P","mode":"free","days":[],"cycle_start":")" + std::string(131072, 'x') + "\"}";
    // The padding alone is 131072 bytes, so the JSON around it puts the text over the limit. The
    // result must still be a valid plan; only the storing is skipped.
    ASSERT_TRUE(parse_plan_cached(big));
    EXPECT_EQ(plan_cache_entries(), 1u);
  }).join();
}

// Breaks count only where they overlap a segment: 700-800 takes 20 from each side of the gap, so
// 180 + 300 - 40 = 440, and a break after the shift takes nothing. Overlapping breaks are each
// subtracted, 60 - 60 - 60, and the result is held at 0. A segment ending before it starts also
// gives 0, not a negative number.
TEST(DocumentForms, ShiftWorkMinutes) {
  struct Case {
    std::vector<Span> segments, breaks;
    std::int64_t minutes;
  } cases[] = {
      {{{540, 720}, {780, 1080}}, {{700, 800}}, 440},
      {{{540, 720}, {780, 1080}}, {{1100, 1130}}, 480},
      {{{540, 600}}, {{500, 700}, {520, 640}}, 0},
      {{{600, 540}}, {}, 0},
      {{{1320, 1800}}, {{1500, 1560}}, 420},
  };
  for (const auto& c : cases) {
    Shift s;
    s.segments = c.segments;
    s.breaks = c.breaks;
    // The message reads the first segment, so a case needs at least one.
    EXPECT_EQ(shift_work_minutes(s), c.minutes) << c.segments.front().start << " " << c.breaks.size();
  }
}

// A date's slot is its distance in days from the window's first date: 1 March is slot 0, 11 March
// slot 10 and 31 March slot 30. The day before the start and the day after slot 30 give null, and
// so does the emptied slot 10, so a caller cannot tell outside from unset by the pointer.
TEST(DocumentForms, DayWindowSlots) {
  std::vector<std::optional<Arrangement>> slots(31, Arrangement{"rest", {}, ""});
  slots[30] = Arrangement{"holiday", {}, "last"};
  slots[10].reset();
  // The window keeps a pointer to the vector, which must therefore outlive it.
  DayWindow w{*parse_date_with("2025-03-01", "%Y-%m-%d"), &slots};
  auto on = [&](const char* d) { return w.day_on(*parse_date_with(d, "%Y-%m-%d")); };
  EXPECT_EQ(on("2025-02-28"), nullptr);
  EXPECT_EQ(on("2025-04-01"), nullptr);
  EXPECT_EQ(on("2025-03-11"), nullptr);
  ASSERT_NE(on("2025-03-31"), nullptr);
  // Compares addresses: day_on hands out the element in the vector, not a copy, so resizing the
  // vector could leave earlier results dangling.
  EXPECT_EQ(on("2025-03-31"), &*slots[30]);
  EXPECT_EQ(on("2025-03-01")->day_type, "rest");
}

}  // namespace
}  // namespace veko::attendance_workbench
