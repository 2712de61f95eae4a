/*
 * Produces the roster of one date: a row per person, counters for the whole selection, and one
 * page of the rows. day_roster loads people, leave, punches, corrections and overtime up front,
 * then walks the people once. Each person yields either an evaluated record or, failing that, a
 * row built from the raw punches. Both kinds feed the same Counters before the row filter is
 * applied, so the summary describes everybody selected by person, not just the rows shown. Paging
 * comes last, on the rows that passed.
 */
#include "attendance_roster/day_roster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "attendance_requests/approver_graph.h"
#include "attendance_roster/roster_inputs.h"
#include "attendance_roster/row_fields.h"
#include "attendance_workbench/day_cutoff.h"
#include "attendance_workbench/day_eval.h"
#include "attendance_workbench/documents.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"

namespace veko::attendance_roster {
namespace {

using Json = nlohmann::json;
using Interval = std::pair<std::int64_t, std::int64_t>;

double two_decimals(double v) { return std::round(v * 100.0) / 100.0; }

std::optional<std::int64_t> hhmm_minutes(const std::string& t) {
  return attendance_workbench::clock_text_minutes(t);
}

// Joins overlapping or touching intervals and drops empty or reversed ones, so that summing the
// result counts no minute twice. 540-600, 600-660 and 650-700 become 540-700.
std::vector<Interval> merged(std::vector<Interval> v) {
  std::erase_if(v, [](const Interval& i) { return i.first >= i.second; });
  std::sort(v.begin(), v.end());
  std::vector<Interval> out;
  for (const Interval& i : v) {
    if (!out.empty() && out.back().second >= i.first)
      out.back().second = std::max(out.back().second, i.second);
    else
      out.push_back(i);
  }
  return out;
}

// Tallies keyed by status word. Reading an absent word gives 0 without creating it, so
// summary_text can ask for words that never occurred. review_extra counts rows needing review
// whose status word does not already put them in the review total.
struct Counters {
  std::map<std::string, std::int64_t> n;
  std::int64_t review_extra = 0;
  std::int64_t operator()(const std::string& w) const {
    auto it = n.find(w);
    return it == n.end() ? 0 : it->second;
  }
  void add(const std::string& w, std::int64_t by = 1) { n[w] += by; }
};

// Statuses counted under their own word. count_evaluated handles 未排班 and 休息日 separately, and any
// other status, 公出 for example, counts as 已打卡.
const std::set<std::string> kSameWord = {"班別待確認", "請假",   "請假日有打卡", "部分請假", "部分未打卡",
                                         "進行中",     "尚未上班", "未打卡",       "缺上班卡", "缺下班卡"};
// summary_text adds these four words to the review total itself, so count_evaluated must leave
// them out of review_extra or such rows would count twice. Keep this set and that sum in step.
const std::set<std::string> kMissingWords = {"未打卡", "缺上班卡", "缺下班卡", "請假日有打卡"};

// Finds the text anywhere inside a flag. A row with no flags, or with flags that are not an array,
// has no match.
bool has_flag_containing(const Json& row, std::string_view text) {
  auto it = row.find("flags");
  if (it == row.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& f) {
    return f.is_string() && f.get_ref<const std::string&>().find(text) != std::string::npos;
  });
}

// Decides from the finished row alone, so the leave keys must be set before the call. An unknown
// filter keeps the row, whereas keep_unscheduled drops it.
bool keep_evaluated(const std::string& filter, const Json& row) {
  const std::string status = row_text(row, "status"), day_type = row_text(row, "day_type");
  if (filter.empty() || filter == "all") return true;
  if (filter == "completed") return status == "已打卡" || status == "請假" || status == "公出";
  if (filter == "in_progress") return status == "進行中";
  if (filter == "review") return row.value("needs_review", false) == true;
  if (filter == "late") return row_int(row, "late_minutes") > 0;
  if (filter == "early") return row_int(row, "early_minutes") > 0;
  if (filter == "unassigned") return day_type == "unassigned";
  if (filter == "unassigned_punches") return day_type == "unassigned" && row_int(row, "punch_count") > 0;
  if (filter == "rest_worked")
    return (day_type == "rest" || day_type == "regular_off" || day_type == "rest_day" || day_type == "holiday") &&
           row_int(row, "punch_count") > 0;
  if (filter == "correction_pending") return row_int(row, "pending_corrections") > 0;
  if (filter == "overtime_pending") return row_int(row, "overtime_pending") > 0;
  if (filter == "leave_pending") return row_int(row, "leave_pending") > 0;
  if (filter == "leave_conflict") return status == "請假日有打卡" || has_flag_containing(row, "請假區間有打卡");
  return true;
}

// Counterpart of keep_evaluated for people without a record. Filters that depend on an evaluated
// result, such as late or completed, fall through to false.
bool keep_unscheduled(const std::string& filter, bool punches, std::int64_t corrections, std::int64_t overtime,
                      std::int64_t leave) {
  if (filter.empty() || filter == "all" || filter == "unassigned") return true;
  if (filter == "review" || filter == "unassigned_punches") return punches;
  if (filter == "correction_pending") return corrections > 0;
  if (filter == "overtime_pending") return overtime > 0;
  if (filter == "leave_pending") return leave > 0;
  return false;
}

// Adds exactly one status word per row, which lets summary_text recover the number of people by
// adding those words. The late, early and request counters come on top and may overlap. Leave
// counters are missing here because day_roster adds them for both kinds of row.
void count_evaluated(Counters& c, const Json& row) {
  const std::string status = row_text(row, "status");
  if (row.value("needs_review", false) == true && !kMissingWords.contains(status)) ++c.review_extra;
  const bool worked = row_int(row, "punch_count") > 0;
  if (status == "未排班")
    c.add(worked ? "未排班有打卡" : "未排班");
  else if (status == "休息日")
    c.add(worked ? "休息日有打卡" : "休息日");
  else
    c.add(kSameWord.contains(status) ? status : "已打卡");
  if (row_int(row, "late_minutes") > 0) c.add("遲到");
  if (row_int(row, "early_minutes") > 0) c.add("早退");
  c.add("補登待覆核", row_int(row, "pending_corrections"));
  c.add("加班待覆核", row_int(row, "overtime_pending"));
  c.add("加班已核准", row_int(row, "overtime_approved"));
}

std::string summary_text(const Counters& c) {
  // The excluded words are the extra counters, which describe people already counted by status. A
  // new extra counter must be added to this list, or it would inflate the number of people.
  std::int64_t total = 0;
  for (const auto& [w, v] : c.n)
    if (w != "遲到" && w != "早退" && w != "補登待覆核" && w != "加班待覆核" && w != "加班已核准" &&
        w != "請假待覆核" && w != "請假已核准")
      total += v;
  // Expected means people due to work. Of 10 people with 1 未排班, 2 休息日 and 1 請假, 6 remain; partial
  // leave stays in.
  std::int64_t expected = total;
  for (const char* w : {"未排班", "未排班有打卡", "休息日", "休息日有打卡", "請假"})
    expected = std::max<std::int64_t>(0, expected - c(w));
  const std::int64_t review = c("未打卡") + c("缺上班卡") + c("缺下班卡") + c("請假日有打卡") + c.review_extra;
  return fmt::format(
      R"({{"expected":{},"completed":{},"in_progress":{},"break":0,"needs_review":{},"unassigned":{},)"
      R"("unassigned_worked":{},"late":{},"early":{},"not_started":{},"rest":{},"rest_worked":{},)"
      R"("pending_corrections":{},"overtime_pending":{},"overtime_approved":{},"leave_pending":{},)"
      R"("leave_approved":{},"leave_conflict":{}}})",
      expected, c("已打卡"), c("進行中"), review, c("未排班") + c("未排班有打卡"), c("未排班有打卡"), c("遲到"),
      c("早退"), c("尚未上班"), c("休息日"), c("休息日有打卡"), c("補登待覆核"), c("加班待覆核"), c("加班已核准"),
      c("請假待覆核"), c("請假已核准"), c("請假日有打卡"));
}

// Used for evaluated and raw rows alike, so both carry the same leave keys.
void set_leave_keys(Json& row, const LeaveEntry& e) {
  row["leave_pending"] = e.pending;
  row["leave_approved"] = e.approved;
  row["leave_pending_units"] = two_decimals(e.pending_units);
  row["leave_approved_units"] = two_decimals(e.approved_units);
  row["leave_label"] = e.label;
}

// First and last punch of an unscheduled day, by direction where there is one.
std::pair<std::string, std::string> first_and_last(const std::vector<RosterPunch>& p) {
  if (p.empty()) return {};
  const bool directed = std::any_of(p.begin(), p.end(), [](const RosterPunch& x) { return !x.direction.empty(); });
  // Without any direction, the ends of the list are the answer, so punches must arrive in time
  // order.
  if (!directed) return {p.front().time, p.back().time};
  std::optional<std::size_t> in, out;
  for (std::size_t k = 0; k < p.size(); ++k) {
    // The earliest "in" and the latest "out" win; repeated punches between them do not matter.
    if (!in && p[k].direction == "in") in = k;
    if (p[k].direction == "out") out = k;
  }
  if (in && out) return {p[*in].time, p[*out].time};
  if (out) {
    // With no "in", the earliest undirected punch at least 30 minutes before the last "out" serves
    // as arrival. For undirected 08:55 and 09:10 and an "out" at 18:00, the result is 08:55 and
    // 18:00. The gap keeps a punch made shortly before leaving from passing as arrival.
    for (std::size_t k = 0; k < *out; ++k)
      if (p[k].direction.empty() && gap_at_least_30(p, k, *out)) return {p[k].time, p[*out].time};
    return {"", p[*out].time};
  }
  if (in) {
    // The mirror case searches backwards for the latest undirected punch at least 30 minutes after
    // the first "in". The decrement sits in the condition, so k runs from the last index down to
    // *in + 1.
    for (std::size_t k = p.size(); k-- > *in + 1;)
      if (p[k].direction.empty() && gap_at_least_30(p, *in, k)) return {p[*in].time, p[k].time};
    return {p[*in].time, ""};
  }
  return {};
}

// Overlap of approved overtime with the punch pairs; 0 unless every punch is
// placed on D or D+1 and they pair up evenly.
std::int64_t overlap_minutes(const DayWindow& w, const std::vector<RosterPunch>& p,
                             const std::vector<Interval>& approved) {
  if (p.size() < 2 || p.size() % 2 != 0) return 0;
  std::vector<std::int64_t> minutes;
  for (const RosterPunch& x : p) {
    auto m = hhmm_minutes(x.time);
    if (!m || (x.date != w.date && x.date != w.next_date)) return 0;
    minutes.push_back(*m + (x.date == w.next_date ? 1440 : 0));
  }
  // Sorted minutes pair up as first with second, third with fourth, so the break between pairs is
  // not counted. Punches at 09:00, 18:00, 19:00 and 21:00 with overtime approved from 18:00 to
  // 20:00 overlap by 60 minutes.
  std::sort(minutes.begin(), minutes.end());
  std::vector<Interval> pairs;
  for (std::size_t k = 0; k + 1 < minutes.size(); k += 2) pairs.emplace_back(minutes[k], minutes[k + 1]);
  std::int64_t sum = 0;
  // The approved intervals must already be merged, as unscheduled_row does, or shared minutes
  // would be added more than once.
  for (const Interval& a : approved)
    for (const Interval& b : merged(pairs)) sum += std::max<std::int64_t>(0, std::min(a.second, b.second) - std::max(a.first, b.first));
  return sum;
}

// One person's inputs, held mostly by reference. The maps in RosterInputs, or the static empty
// defaults, must outlive it.
struct PersonData {
  const RosterPerson& person;
  const std::vector<RosterPunch>& punches;
  const LeaveEntry& leave;
  std::int64_t corrections;
  const OvertimeEntry& overtime;
};

// Builds the row for a person without an evaluated record, straight from punches and requests. It
// fails when an approved overtime span is unreadable or has equal start and end, and that failure
// ends the whole roster.
Result<Json> unscheduled_row(const DayWindow& w, const PersonData& d) {
  std::vector<Interval> spans;
  for (const auto& [start, end] : d.overtime.approved_spans) {
    auto s = hhmm_minutes(start), e = hhmm_minutes(end);
    if (!s || !e || *s == *e) return fail(fmt::format("人員 #{} 的核准加班時段無法判讀", d.person.user_no));
    // An end earlier than the start lies on the next day: 22:00 to 02:00 becomes 1320 to 1560,
    // which is 240 minutes.
    spans.emplace_back(*s, *e < *s ? *e + 1440 : *e);
  }
  // Merging comes before summing, so approvals for 18:00-20:00 and 19:00-21:00 give 180 minutes,
  // not 240.
  spans = merged(std::move(spans));
  std::int64_t approved_minutes = 0;
  for (const Interval& i : spans) approved_minutes += i.second - i.first;
  auto [first, last] = first_and_last(d.punches);
  VEKO_TRY_ASSIGN(const std::int64_t observed, observed_span_minutes(w.date, d.punches));
  Json punches = Json::array();
  bool directed = false;
  for (const RosterPunch& p : d.punches) {
    punches.push_back({{"date", p.date}, {"time", p.time}, {"source", p.source}, {"direction", p.direction}});
    directed = directed || !p.direction.empty();
  }
  Json row = {{"date", w.date},
              {"user_no", d.person.user_no},
              {"name", d.person.name},
              {"day_type", "尚未指派班表"},
              {"source", ""},
              {"shift", nullptr},
              {"schedule_warnings", Json::array()},
              {"first", first},
              {"last", last},
              {"punch_count", d.punches.size()},
              {"observed_minutes", observed},
              {"overtime_observed_minutes", 0},
              {"overtime_approved_minutes", approved_minutes},
              {"overtime_approved_observed_overlap_minutes", overlap_minutes(w, d.punches, spans)},
              {"pending_corrections", d.corrections},
              {"overtime_pending", d.overtime.pending},
              {"overtime_approved", d.overtime.approved},
              {"status", d.punches.empty() ? "未排班" : "未排班有打卡"},
              {"record_mode", directed ? "direction" : "first_last"},
              {"punches", std::move(punches)}};
  set_leave_keys(row, d.leave);
  return row;
}

// Expects a filter already trimmed and lowercased. A number must match exactly; other text is
// searched in "number name", so "12" also finds user 312. The lambda takes unsigned char because
// tolower is undefined for negative values, which bytes of UTF-8 names can be.
bool name_matches(const std::string& filter, std::optional<std::int64_t> number, const RosterPerson& p) {
  if (number) return p.user_no == *number;
  if (filter.empty()) return true;
  std::string name = p.name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return fmt::format("{} {}", p.user_no, name).find(filter) != std::string::npos;
}

}  // namespace

// Tells whether punch j comes 30 minutes or more after punch i; the order matters, since a
// negative difference fails. Any date other than the first punch's counts as the following day, so
// the list must start with the earliest date. 23:50 and 00:15 the next day give 1430 and 1455, a
// gap of 25, hence false. Bad indexes and unreadable times also give false.
bool gap_at_least_30(const std::vector<RosterPunch>& punches, std::size_t i, std::size_t j) {
  if (i >= punches.size() || j >= punches.size()) return false;
  auto a = hhmm_minutes(punches[i].time), b = hhmm_minutes(punches[j].time);
  if (!a || !b) return false;
  const std::string& base = punches.front().date;
  const std::int64_t mi = *a + (punches[i].date != base ? 1440 : 0);
  const std::int64_t mj = *b + (punches[j].date != base ? 1440 : 0);
  return mj - mi >= 30;
}

// Measures from the earliest to the latest readable punch, breaks included: 09:00 and 01:00 the
// next day give 1500 - 540 = 960. Fewer than two punches give 0; only an unreadable date is an
// error.
Result<std::int64_t> observed_span_minutes(const std::string& date, const std::vector<RosterPunch>& punches) {
  auto d = parse_ymd(date);
  if (!d) return fail("日期格式請使用 YYYY-MM-DD");
  if (punches.size() < 2) return 0;
  auto next = date_succ(*d);
  const std::string next_text = next ? write_date(*next) : std::string();
  std::vector<std::int64_t> minutes;
  for (const RosterPunch& p : punches)
    if (auto m = hhmm_minutes(p.time)) minutes.push_back(*m + (p.date == next_text ? 1440 : 0));
  // Every time may have been unreadable, and front and back need at least one element.
  if (minutes.empty()) return 0;
  std::sort(minutes.begin(), minutes.end());
  return std::max<std::int64_t>(0, minutes.back() - minutes.front());
}

Result<RosterPage> day_roster(db::Connection& conn, attendance_workbench::EvalContext& ctx, const RosterQuery& q) {
  VEKO_TRY(requests::fill_approval_team_table(conn, q.team_account.has_value()));
  auto day = attendance_workbench::validate_schedule_date(q.date);
  if (!day || q.date.size() != 10) return fail("日期格式請使用 YYYY-MM-DD");
  VEKO_TRY_ASSIGN(const DateTime now, now_utc());
  // A date before today's local date is over; q.finished lets the caller treat the date as over
  // regardless.
  const bool day_over = q.finished || day->days < local_date_of(now).days;
  RosterPage page;
  page.date = q.date;
  VEKO_TRY_ASSIGN(page.period_closed,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE month=?1 AND "
                                         "status='closed')",
                                         q.date.substr(0, 7)));
  VEKO_TRY_ASSIGN(const DayWindow w, day_window(ctx, *day));
  std::string filter = q.name_filter;
  // Text made only of blanks is erased completely here, since the search returns npos. The next
  // line then computes npos + 1, which wraps to 0 and leaves the empty text as it is.
  filter.erase(0, filter.find_first_not_of(" \t\r\n"));
  filter.erase(filter.find_last_not_of(" \t\r\n") + 1);
  std::transform(filter.begin(), filter.end(), filter.begin(), [](unsigned char c) { return std::tolower(c); });
  // "#42" asks for user 42 exactly, while "42" also finds 142. At most ten digits are accepted, so
  // stoull cannot overflow. A value above 32 bits leaves number empty, and the text is searched
  // literally, # included.
  std::optional<std::int64_t> number;
  if (filter.size() > 1 && filter[0] == '#' && filter.size() <= 11 &&
      std::all_of(filter.begin() + 1, filter.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const auto v = std::stoull(filter.substr(1));
    if (v <= 0xFFFFFFFFull) number = static_cast<std::int64_t>(v);
  }
  std::string row_filter = q.row_filter;
  row_filter.erase(0, row_filter.find_first_not_of(" \t\r\n"));
  row_filter.erase(row_filter.find_last_not_of(" \t\r\n") + 1);

  RosterInputs in;
  VEKO_TRY_ASSIGN(in.people, roster_people(conn, w, day_over, q.team_account));
  VEKO_TRY_ASSIGN(in.leave, roster_leave(conn, w.date));
  // An unset department means no restriction, whereas a set without members would exclude
  // everybody.
  if (!q.department.empty()) {
    VEKO_TRY_ASSIGN(in.department, department_members(conn, q.department));
  }
  // In a closed month each selected person goes to evaluate_person_day anyway, so the set that
  // selects people for evaluation is not loaded.
  if (!page.period_closed) {
    VEKO_TRY_ASSIGN(in.evaluation, evaluation_set(conn, ctx, w));
  }
  VEKO_TRY_ASSIGN(in.punches, roster_punches(conn, w));
  VEKO_TRY_ASSIGN(in.pending_corrections, roster_pending_corrections(conn, w.date));
  VEKO_TRY_ASSIGN(in.overtime, roster_overtime(conn, w.date));

  // Shared empty values for people without entries. They are static objects because PersonData and
  // the leave reference point at them.
  static const std::vector<RosterPunch> kNoPunches;
  static const LeaveEntry kNoLeave;
  static const OvertimeEntry kNoOvertime;
  Counters c;
  std::vector<Json> matched;
  for (const RosterPerson& p : in.people) {
    if (q.only && !q.only->contains(p.user_no)) continue;
    if (in.department && !in.department->contains(p.user_no)) continue;
    if (!name_matches(filter, number, p)) continue;
    // total counts people who pass the person filters, before row_filter; matched_total counts
    // those left after it.
    ++page.total;
    auto lit = in.leave.find(p.user_no);
    const LeaveEntry& leave = lit == in.leave.end() ? kNoLeave : lit->second;
    c.add("請假待覆核", leave.pending);
    c.add("請假已核准", leave.approved);
    std::optional<Json> evaluated;
    if (page.period_closed || in.evaluation.contains(p.user_no)) {
      VEKO_TRY_ASSIGN(evaluated, attendance_workbench::evaluate_person_day(ctx, static_cast<std::uint32_t>(p.user_no),
                                                                           w.date));
    }
    if (evaluated) {
      // This must precede keep_evaluated, whose leave_pending filter reads a key set here.
      // Counting also comes before the filter and before the row is moved away.
      set_leave_keys(*evaluated, leave);
      count_evaluated(c, *evaluated);
      if (keep_evaluated(row_filter, *evaluated)) matched.push_back(std::move(*evaluated));
      continue;
    }
    // Reached when the person was not chosen for evaluation or when the evaluation returned no
    // record.
    auto pit = in.punches.find(p.user_no);
    auto oit = in.overtime.find(p.user_no);
    auto cit = in.pending_corrections.find(p.user_no);
    const PersonData d{p, pit == in.punches.end() ? kNoPunches : pit->second, leave,
                       cit == in.pending_corrections.end() ? 0 : cit->second,
                       oit == in.overtime.end() ? kNoOvertime : oit->second};
    VEKO_TRY_ASSIGN(Json row, unscheduled_row(w, d));
    const bool worked = !d.punches.empty();
    // These are the words count_evaluated uses for unscheduled rows, so both paths add up in the
    // same counters.
    c.add(worked ? "未排班有打卡" : "未排班");
    c.add("補登待覆核", d.corrections);
    c.add("加班待覆核", d.overtime.pending);
    c.add("加班已核准", d.overtime.approved);
    if (keep_unscheduled(row_filter, worked, d.corrections, d.overtime.pending, leave.pending))
      matched.push_back(std::move(row));
  }
  page.summary = summary_text(c);
  page.matched_total = matched.size();
  // Rounds up, with at least one page even when nothing matched. The requested page is then
  // clamped: 0 becomes 1, and page 9 of 3 becomes 3.
  const std::size_t pages = std::max<std::size_t>(1, (matched.size() + kRosterPageSize - 1) / kRosterPageSize);
  page.page = std::min(std::max<std::size_t>(q.page, 1), pages);
  // With all_rows, every matched row is returned, while page.page still reports the clamped
  // number.
  if (q.all_rows) {
    page.rows = std::move(matched);
  } else {
    const std::size_t from = (page.page - 1) * kRosterPageSize;
    for (std::size_t k = from; k < matched.size() && k < from + kRosterPageSize; ++k)
      page.rows.push_back(std::move(matched[k]));
  }
  return page;
}

}  // namespace veko::attendance_roster
