// Statutory annual leave from the hire date, under the anniversary system and
// the prorated calendar-year system.
#include <cmath>
#include <limits>

#include "attendance_requests/leave_balances.h"

namespace veko::requests {
namespace {

constexpr int kMaxAnniversarySteps = 40;
constexpr int kMaxCalendarSegments = 80;

// Takes completed years, where 0 stands for the six-month grant. From ten years on each year adds
// a day: 10 gives 16, and 24 or more gives 30.
double statutory_days(int years) {
  if (years <= 0) return 3;
  if (years == 1) return 7;
  if (years == 2) return 10;
  if (years <= 4) return 14;
  if (years <= 9) return 15;
  return std::min(years + 6, 30);
}

// Cuts the day to the target month's length: 31 August 2024 plus 6 months is 28 February 2025.
std::optional<NaiveDate> plus_months(NaiveDate d, std::int64_t months) {
  const std::int64_t index = static_cast<std::int64_t>(d.year()) * 12 + (d.month() - 1) + months;
  if (index < 0 || index / 12 > std::numeric_limits<int>::max()) return std::nullopt;
  const int year = static_cast<int>(index / 12);
  const auto month = static_cast<unsigned>(index % 12 + 1);
  return date_from_ymd(year, month, std::min(d.day(), days_in_month(year, month)));
}

// A step past the representable dates never falls inside a year.
NaiveDate step_or_latest(NaiveDate hire, int step) {
  if (auto d = service_step_date(hire, step)) return *d;
  return NaiveDate{std::numeric_limits<std::int32_t>::max()};
}

// Searches from the top, so the first hit is the highest; the count stops at 40.
int completed_years_at(NaiveDate hire, NaiveDate at) {
  for (int n = kMaxAnniversarySteps; n >= 1; --n)
    if (step_or_latest(hire, n) <= at) return n;
  return 0;
}

std::int64_t day_count(NaiveDate from, NaiveDate to) { return static_cast<std::int64_t>(to.days) - from.days; }

}  // namespace

std::optional<NaiveDate> service_step_date(NaiveDate hire, int step) {
  return plus_months(hire, step == 0 ? 6 : 12 * static_cast<std::int64_t>(step));
}

// Grants the full days of each step falling in the year. A hire on 2023-08-01 reaches six months
// on 2024-02-01 and one year on 2024-08-01, so 2024 gives 3 + 7 = 10.
double annual_leave_days_anniversary(NaiveDate hire, int year) {
  auto first = date_from_ymd(year, 1, 1);
  auto last = date_from_ymd(year, 12, 31);
  if (!first || !last || hire > *last) return 0;
  auto inside = [&](NaiveDate d) { return *first <= d && d <= *last; };
  double days = inside(step_or_latest(hire, 0)) ? 3 : 0;
  for (int n = 1; n <= kMaxAnniversarySteps; ++n) {
    const NaiveDate step = step_or_latest(hire, n);
    if (step > *last) break;
    if (step < *first) continue;
    days += statutory_days(n);
  }
  return days;
}

// Spreads each grant over the days from its step to the next and takes the part inside the year.
// For a hire on 2023-07-01, 2024 holds the whole six-month segment (3) and 184 of the next one's
// 365 days (7 * 184 / 365), together 6.53.
double annual_leave_days_calendar(NaiveDate hire, int year) {
  auto first = date_from_ymd(year, 1, 1);
  auto last = date_from_ymd(year, 12, 31);
  if (!first || !last || hire > *last) return 0;
  // Exclusive end, so 31 December is included in the day counts.
  const NaiveDate end{last->days + 1};
  double sum = 0;
  for (int k = 0; k <= kMaxCalendarSegments; ++k) {
    const NaiveDate start = step_or_latest(hire, k), stop = step_or_latest(hire, k + 1);
    if (start >= end) break;
    if (stop <= *first) continue;
    const NaiveDate from = std::max(start, *first), to = std::min(stop, end);
    const double grant = statutory_days(completed_years_at(hire, start));
    sum += grant * static_cast<double>(day_count(from, to)) / static_cast<double>(day_count(start, stop));
  }
  return std::round(sum * 100.0) / 100.0;
}

}  // namespace veko::requests
