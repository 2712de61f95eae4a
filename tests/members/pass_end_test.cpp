// The end of a pass by term.
#include <gtest/gtest.h>

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "members/members.h"

namespace veko::members {
namespace {

// The result is dereferenced unchecked, so the text must match the format in full, seconds
// included.
NaiveDateTime at(const char* text) { return *parse_datetime_with(text, "%Y-%m-%d %H:%M:%S"); }
NaiveDate day(const char* text) { return *parse_ymd(text); }

TEST(PassEnd, ByTerm) {
  // The 15 seconds do not show in the expected ends, which stop at the minute: one hour from here
  // reads 10:30.
  const NaiveDateTime now = at("2027-01-05 09:30:15");
  struct Case {
    const char* what;
    const char* term;
    // Without hours a plan ends on start + days - 1, so 3 days from 01-07 end on 01-09. With hours
    // it runs from now and ignores days and start: 09:30 + 5 h is 14:30.
    std::int64_t days, hours;
    const char* start;
    const char* hours_text;
    // The latest accepted end here is 366 days ahead, 2028-01-06 09:30; one day more is refused.
    const char* until;
    // add_hours counts from the later of this end and now: 10:00 + 2 h is 12:00, but an end
    // already past gives 09:30 + 2 h, 11:30.
    std::optional<NaiveDateTime> current;
    const char* end;  // pass_end_text, or the refusal
  } cases[] = {
      {"3day starting in two days", "plan", 3, 0, "2027-01-07", "", "", std::nullopt, "2027-01-09"},
      {"day plan ends on its start", "", 1, 0, "2027-01-05", "", "", std::nullopt, "2027-01-05"},
      {"1h from the request", "plan", 1, 1, "2027-01-07", "", "", std::nullopt, "2027-01-05 10:30"},
      {"hours win over days", "plan", 30, 5, "2027-01-05", "", "", std::nullopt, "2027-01-05 14:30"},
      {"today", "today", 1, 0, "2027-01-05", "", "", std::nullopt, "2027-01-05"},
      {"hours past midnight", "hours", 1, 0, "2027-01-05", "15", "", std::nullopt, "2027-01-06 00:30"},
      {"add to 30 minutes left", "add_hours", 1, 0, "2027-01-05", "2", "", at("2027-01-05 10:00:15"),
       "2027-01-05 12:00"},
      {"add to an end already past", "add_hours", 1, 0, "2027-01-05", "2", "", at("2027-01-04 10:00:00"),
       "2027-01-05 11:30"},
      {"until with T", "until", 1, 0, "2027-01-05", "", "2027-01-06T18:45", std::nullopt, "2027-01-06 18:45"},
      {"until with a space", "until", 1, 0, "2027-01-05", "", "2028-01-06 09:30", std::nullopt, "2028-01-06 09:30"},
      {"until 367 days ahead", "until", 1, 0, "2027-01-05", "", "2028-01-07 09:30", std::nullopt, "結束時間最多一年內"},
      {"until now", "until", 1, 0, "2027-01-05", "", "2027-01-05 09:30", std::nullopt, "結束時間要晚於現在"},
      {"until unreadable", "until", 1, 0, "2027-01-05", "", "tomorrow", std::nullopt, "結束時間格式要 YYYY-MM-DD HH:MM"},
      {"hours 0", "hours", 1, 0, "2027-01-05", "0", "", std::nullopt, "小時要在 1～72"},
      {"hours 73", "add_hours", 1, 0, "2027-01-05", "73", "", std::nullopt, "小時要在 1～72"},
      {"hours fraction", "hours", 1, 0, "2027-01-05", "1.5", "", std::nullopt, "小時要在 1～72"},
      {"unknown term", "week", 1, 0, "2027-01-05", "", "", std::nullopt, "期限選法無效"},
  };
  for (const auto& c : cases) {
    auto r = compute_pass_end(c.term, c.days, c.hours, day(c.start), now, c.hours_text, c.until, c.current);
    // A refusal is compared by its message, so one column serves both outcomes.
    EXPECT_EQ(r ? pass_end_text(*r) : r.error().message, c.end) << c.what;
    if (r && r->until) {
      // Ends with a time carry the day twice, and both must agree even when the hours cross
      // midnight.
      EXPECT_EQ(r->day, r->until->date) << c.what;
    }
  }
}

}  // namespace
}  // namespace veko::members
