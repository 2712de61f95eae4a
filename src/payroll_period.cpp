/*
 * Works out what part of a payroll month a person is paid and insured for. The month is clipped to
 * the employment dates, the pay-terms versions over that range become segments, and their day
 * counts are fitted to a 30-day month before amounts are computed. The version for the insured
 * wages, the insured days and the health charge are then settled separately, and everything is
 * written into the period object. The steps share one list of versions in ascending order of first
 * day, which the index lookups depend on.
 */
#include "payroll_period.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "clock/datetime_text.h"
#include "payroll/tables_parse.h"

namespace veko::payroll {
namespace {

using nlohmann::json;

// One row of pay terms. It applies from `effective` until the day before the next version in the
// list starts, so it carries no end date of its own.
struct Version {
  std::int64_t id = 0;
  NaiveDate effective;
  // First day its insured wages count, when that differs from the pay terms; without it
  // `effective` is used.
  std::optional<NaiveDate> insured_from;
  std::string pay_type;
  std::int64_t base_salary = 0;
  // Daily or hourly rate according to pay_type; 0 for monthly pay.
  std::int64_t rate = 0;
};

// NULL, empty and unreadable text all give none, so callers treat a malformed date exactly like
// one that was not set.
std::optional<NaiveDate> parse_day(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto d = parse_date_with(*text, "%Y-%m-%d");
  if (!d) return std::nullopt;
  return *d;
}

// Both ends count: the 1st to the 1st is one day, the 10th to the 20th eleven.
std::int64_t inclusive_days(NaiveDate a, NaiveDate b) { return static_cast<std::int64_t>(b.days) - a.days + 1; }

NaiveDate day_before(NaiveDate d) { return NaiveDate{d.days - 1}; }

// The last version whose first day is on or before `date`.
std::optional<std::size_t> in_force(const std::vector<Version>& versions, NaiveDate date) {
  // The scan keeps overwriting its find, so the last match wins. That is the latest version only
  // because the list is ascending, and among versions sharing a day it is the later row.
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < versions.size(); ++i)
    if (versions[i].effective <= date) found = i;
  return found;
}

// pay_days × base ÷ 30, halves away from zero.
std::optional<std::int64_t> prorate(std::int64_t pay_days, std::int64_t base) {
  // The product is formed in 128 bits, so only the final quotient needs a range check.
  const __int128 product = static_cast<__int128>(pay_days) * base;
  const __int128 magnitude = product < 0 ? -product : product;
  // Adding half the divisor to the magnitude rounds halves away from zero: 1 day × 45 gives 60 /
  // 30 = 2, and -45 gives -2.
  __int128 q = (magnitude + 15) / 30;
  if (product < 0) q = -q;
  if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min())
    return std::nullopt;
  return static_cast<std::int64_t>(q);
}

// Takes one day at a time off the last segment (from the end) of those `which`
// accepts that still has two days, while the total of those segments is 30 or more.
template <class Pred>
void cut_to_29(std::vector<PaySegment>& segs, Pred which) {
  // Each pass removes one day or returns, so the loop ends. Segments of 20 and 11 days total 31
  // and become 20 and 9. Requiring two days keeps a segment from being cut to nothing.
  for (;;) {
    std::int64_t total = 0;
    for (const auto& s : segs)
      if (which(s)) total += s.pay_days;
    if (total < 30) return;
    auto it = std::find_if(segs.rbegin(), segs.rend(), [&](const PaySegment& s) { return which(s) && s.pay_days >= 2; });
    if (it == segs.rend()) return;
    --it->pay_days;
  }
}

std::string formula(const PaySegment& s, bool unchanged) {
  if (s.pay_type == "daily") return fmt::format("日薪 {} 元，依出勤日數計薪（見應發項目），沒有月薪本薪", s.rate);
  if (s.pay_type == "hourly") return fmt::format("時薪 {} 元，依實際工時計薪（見應發項目），沒有月薪本薪", s.rate);
  if (unchanged) return fmt::format("全月在職，月薪 {} 元不折算", s.base_salary);
  return fmt::format("月薪 {} × {} 日 ÷ 30", s.base_salary, s.pay_days);
}

}  // namespace

Result<PeriodOutcome> payroll_period_for_person(db::Connection& conn, std::uint32_t user_no, std::string_view month) {
  VEKO_TRY_ASSIGN(const auto bounds, month_bounds(month));
  const auto first_day = parse_day(bounds.first);
  const auto last_day = parse_day(bounds.second);
  if (!first_day || !last_day) return fail("月份無效");
  const NaiveDate first = *first_day;
  const NaiveDate last = *last_day;

  std::optional<NaiveDate> start;
  std::optional<NaiveDate> end;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT employment_start,employment_end FROM users WHERE user_no=?1"));
    st.bind_all(static_cast<std::int64_t>(user_no));
    VEKO_TRY_ASSIGN(const bool row, st.step());
    // An unknown user number leaves both dates unset and ends below as an exclusion for a missing
    // start date, not as an error.
    if (row) {
      start = parse_day(st.opt_text(0));
      end = parse_day(st.opt_text(1));
    }
  }

  std::vector<Version> versions;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,effective_from,base_salary,insured_from,pay_type,daily_rate,"
                                          "hourly_rate FROM live_payroll_profiles WHERE user_no=?1 ORDER BY "
                                          "effective_from"));
    st.bind_all(static_cast<std::int64_t>(user_no));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      const auto effective = parse_day(r.opt_text(1));
      // A version whose first day cannot be read has no place in the order, so it is left out.
      if (!effective) return;
      Version v;
      v.id = r.int64(0);
      v.effective = *effective;
      v.base_salary = r.int64(2);
      v.insured_from = parse_day(r.opt_text(3));
      const std::string type = r.text(4);
      // "part_time" is paid by the hour, and a type other than the three named counts as monthly.
      v.pay_type = type == "daily" ? "daily" : (type == "hourly" || type == "part_time") ? "hourly" : "monthly";
      v.rate = v.pay_type == "daily" ? r.int64(5) : v.pay_type == "hourly" ? r.int64(6) : 0;
      versions.push_back(std::move(v));
    }));
  }

  // Without a start date no employed days can be counted. The exclusion still names the version in
  // force at month end, if there is one.
  if (!start) {
    const auto at_end = in_force(versions, last);
    return PeriodOutcome(PeriodExcluded{at_end ? std::optional(versions[*at_end].id) : std::nullopt,
                                        "尚未設定到職日，無法判斷本月在職天數；請在人員資料補上到職日"});
  }
  const NaiveDate work_from = std::max(first, *start);
  const NaiveDate work_to = end ? std::min(last, *end) : last;
  const auto to_index = in_force(versions, work_to);
  if (!to_index) return PeriodOutcome(PeriodNoProfile{});
  // A version at the end of the range but none at its start means the first employed days have no
  // pay terms. The person is excluded with the gap spelled out instead of being paid for part of
  // the range.
  const auto from_index = in_force(versions, work_from);
  if (!from_index)
    return PeriodOutcome(PeriodExcluded{
        versions[*to_index].id,
        fmt::format("{}～{} 沒有薪資設定（第一個版本 {} 才生效）；請把新人薪資設定的生效日改為到職日",
                    write_date(work_from), write_date(day_before(versions.front().effective)),
                    write_date(versions.front().effective))});

  PayPeriod p;
  std::vector<std::int64_t> profile_ids;
  for (std::size_t i = *from_index; i <= *to_index; ++i) {
    const Version& v = versions[i];
    // The first segment starts at work_from even if its version is older, and each one ends the
    // day before the next version starts.
    const NaiveDate from = i == *from_index ? work_from : v.effective;
    const NaiveDate to = i == *to_index ? work_to : std::min(work_to, day_before(versions[i + 1].effective));
    // Two versions with the same first day leave the earlier one an empty range, which is skipped.
    if (to < from) continue;
    // Recorded before merging, so a version absorbed into the previous segment still appears in
    // profile_ids.
    profile_ids.push_back(v.id);
    if (!p.segments.empty()) {
      PaySegment& prev = p.segments.back();
      // A version that changes only other terms, such as insured wages, extends the previous
      // segment. The month then stays in one piece and its salary is not prorated; the segment
      // keeps the id of its first version.
      if (prev.base_salary == v.base_salary && prev.pay_type == v.pay_type && prev.rate == v.rate) {
        prev.to = to;
        continue;
      }
    }
    p.segments.push_back(PaySegment{v.pay_type, from, to, 0, v.base_salary, 0, v.rate, v.id});
  }

  p.full_month = first >= *start && work_to == last;
  for (auto& s : p.segments) s.pay_days = inclusive_days(s.from, s.to);
  const auto monthly = [](const PaySegment& s) { return s.pay_type == "monthly"; };
  const bool all_monthly = std::ranges::all_of(p.segments, monthly);
  if (p.full_month && all_monthly) {
    if (p.segments.size() == 1) {
      // A whole month counts as 30 days whatever its calendar length.
      p.segments.front().pay_days = 30;
    } else {
      auto total = [&] {
        std::int64_t t = 0;
        for (const auto& s : p.segments) t += s.pay_days;
        return t;
      };
      // Several monthly segments must add up to exactly 30. In a 31-day month 10 + 21 becomes 10 +
      // 20, and 30 + 1 becomes 29 + 1 because the last segment keeps its only day. In a 28-day
      // February 10 + 18 is raised to 10 + 20.
      while (total() > 30) {
        auto it = std::find_if(p.segments.rbegin(), p.segments.rend(), [](const PaySegment& s) { return s.pay_days >= 2; });
        if (it == p.segments.rend()) break;
        --it->pay_days;
      }
      if (const std::int64_t t = total(); t < 30) p.segments.back().pay_days += 30 - t;
    }
  } else if (p.full_month) {
    // Monthly pay covered only part of this month, so its segments together stay below the full 30
    // days; daily and hourly segments keep their calendar days.
    cut_to_29(p.segments, monthly);
  } else {
    // A partial month never reaches 30 days: starting on the 2nd of a 31-day month leaves 30
    // calendar days, cut to 29.
    cut_to_29(p.segments, [](const PaySegment&) { return true; });
  }

  const bool unchanged = p.full_month && all_monthly && p.segments.size() == 1;
  const std::string overflow = fmt::format("人員 #{} 的本薪分段金額超出整數可表示範圍；已停止試算", user_no);
  for (auto& s : p.segments) {
    if (s.pay_type != "monthly") {
      s.amount = 0;
    } else if (unchanged) {
      s.amount = s.base_salary;
    } else {
      const auto amount = prorate(s.pay_days, s.base_salary);
      if (!amount) return fail(overflow);
      s.amount = *amount;
    }
    // The sum is checked as well as each amount; an overflow fails the call instead of storing a
    // wrapped salary.
    if (__builtin_add_overflow(p.base_salary, s.amount, &p.base_salary)) return fail(overflow);
  }

  p.employed_days = p.full_month ? 30 : std::min<std::int64_t>(inclusive_days(work_from, work_to), 29);
  p.profile_id = versions[*to_index].id;

  // The insured wages follow the latest version covering the end of the period.
  std::optional<std::pair<NaiveDate, std::size_t>> grade;
  for (std::size_t i = 0; i <= *to_index; ++i) {
    // Pay terms and insured wages can change on different days. If a version takes effect on 1
    // March with insured_from 1 April, March is paid by it but insured by the earlier one. On
    // equal days the later version wins.
    const NaiveDate coverage = versions[i].insured_from.value_or(versions[i].effective);
    if (coverage > work_to) continue;
    if (!grade || coverage >= grade->first) grade = std::pair(coverage, i);
  }
  p.grade_profile_id = grade ? versions[grade->second].id : p.profile_id;
  // The grade version may be older than the first segment, so it is added explicitly; sorting
  // first lets unique remove the repeats.
  profile_ids.push_back(p.grade_profile_id);
  std::ranges::sort(profile_ids);
  profile_ids.erase(std::unique(profile_ids.begin(), profile_ids.end()), profile_ids.end());

  std::string insured_start_text, insured_end_text;
  bool moved_out = false;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT insured_start,insured_end,health_moved_out,leave_prepaid FROM "
                                          "live_payroll_month_overrides WHERE user_no=?1 AND month=?2 ORDER BY id "
                                          "DESC LIMIT 1"));
    st.bind_all(static_cast<std::int64_t>(user_no), month);
    VEKO_TRY_ASSIGN(const bool row, st.step());
    if (row) {
      insured_start_text = st.opt_text(0).value_or("");
      insured_end_text = st.opt_text(1).value_or("");
      moved_out = st.int64(2) != 0;
      p.leave_prepaid = st.int64(3) != 0;
    }
  }
  // Month overrides come first and the employment dates fill in what is empty or unreadable.
  const NaiveDate insured_from = parse_day(insured_start_text).value_or(*start);
  std::optional<NaiveDate> insured_to = parse_day(insured_end_text);
  if (!insured_to) insured_to = end;

  std::string health_note;
  bool decided = false;
  if (insured_from > last) {
    p.insured_days = 0;
    health_note = "本月未加保，健保不收";
    p.health_charged = false;
    decided = true;
  } else if (insured_to && *insured_to < first) {
    p.insured_days = 0;
  } else if (insured_to && *insured_to <= last) {
    if (*insured_to < insured_from) {
      p.insured_days = 0;
    } else {
      // Days are counted on a 30-day scale, so the 31st counts as the 30th: the 10th to the 20th
      // gives 11 days and the 31st alone gives 1.
      const std::int64_t from = insured_from > first ? std::min<std::int64_t>(insured_from.day(), 30) : 1;
      const std::int64_t to = std::min<std::int64_t>(insured_to->day(), 30);
      p.insured_days = std::max<std::int64_t>(to - from, 0) + 1;
    }
  } else {
    // Still insured after month end: joining on the 10th gives 31 - 10 = 21 days, joining on the
    // 31st gives 1 instead of 0.
    p.insured_days = insured_from > first ? std::max<std::int64_t>(31 - insured_from.day(), 1) : 30;
  }
  if (!decided) {
    // Health insurance goes by the state on the last day, not by days. Coverage ending exactly on
    // that day is still charged for the whole month unless the override marks a transfer out.
    if (insured_to && *insured_to < insured_from) {
      health_note = "本月退保早於加保日，健保不收";
    } else if (insured_to && *insured_to < last) {
      health_note = fmt::format("{} 退保（月中），健保本月不收", write_date(*insured_to));
    } else if (moved_out) {
      health_note = "月底當日已轉出，健保本月不收";
    } else {
      p.health_charged = true;
      health_note = "月底在保，健保收全月";
    }
  }
  p.separation = end && *end >= first && *end <= last;
  p.work_from = work_from;
  p.work_to = work_to;

  json segments = json::array();
  for (const auto& s : p.segments)
    segments.push_back({{"from", write_date(s.from)},
                        {"to", write_date(s.to)},
                        {"pay_days", s.pay_days},
                        {"base_salary", s.base_salary},
                        {"amount", s.amount},
                        {"rate", s.rate},
                        {"profile_id", s.profile_id},
                        {"pay_type", s.pay_type},
                        {"formula", formula(s, unchanged)}});
  // The overrides are written back as the stored text, while insured_from and insured_to show the
  // dates that were actually used.
  p.period = json{{"work_from", write_date(work_from)},
                  {"work_to", write_date(work_to)},
                  {"full_month", p.full_month},
                  {"employed_days", p.employed_days},
                  {"segments", std::move(segments)},
                  {"base_salary", p.base_salary},
                  {"profile_id", p.profile_id},
                  {"grade_profile_id", p.grade_profile_id},
                  {"profile_ids", profile_ids},
                  {"insured_from", write_date(insured_from)},
                  {"insured_to", insured_to ? json(write_date(*insured_to)) : json(nullptr)},
                  {"insured_days", p.insured_days},
                  {"health_charged", p.health_charged},
                  {"health_note", health_note},
                  {"separation", p.separation},
                  {"overrides",
                   {{"insured_start", insured_start_text},
                    {"insured_end", insured_end_text},
                    {"health_moved_out", moved_out},
                    {"leave_prepaid", p.leave_prepaid}}},
                  {"rule_ref", "R5、R6"}};
  return PeriodOutcome(std::move(p));
}

}  // namespace veko::payroll
