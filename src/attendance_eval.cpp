/*
 * Loads what the evaluation of a work day needs: punches, approved corrections, employment
 * windows, calendar and holiday entries, and plan assignments. Punch and correction rows are
 * cached raw, since one row can belong to the windows of several work days and its minute depends
 * on which day is asked for; punch_of and correction_of convert it at each request.
 * load_punches_for_evaluation is the way in for punches: it fills both caches through
 * fill_punch_cache, or goes through direct_punches without touching them. The other loaders fill
 * their cells of the context themselves, so callers need no set order of calls.
 */
#include "attendance_eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "attendance_workbench/documents.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"

namespace veko::attendance {
namespace {

using attendance_workbench::RawCorrection;
using attendance_workbench::RawPunch;

// Date, time, source, the direction recorded on the access event (else the
// punch's own), and the controller of the lowest linked event.
constexpr std::string_view kPunchColumns =
    "p.date,p.time,COALESCE(p.source,''),"
    "COALESCE(CASE WHEN e.device_direction_snapshot IN ('in','out') THEN e.device_direction_snapshot "
    "WHEN p.direction IN ('in','out') THEN p.direction ELSE '' END,''),COALESCE(e.source_device,'') ";
// The subquery yields at most one event per punch, so a punch linked to several events still gives
// one row, and the LEFT JOIN keeps a punch with none. The trailing space lets a WHERE clause
// follow directly.
constexpr std::string_view kPunchFrom =
    "FROM punches p LEFT JOIN roveva_events e ON e.id=(SELECT l.event_id FROM event_punch_links l WHERE "
    "l.user_no=p.user_no AND l.date=p.date AND l.time=p.time ORDER BY l.event_id LIMIT 1) ";

// The date moved by a number of days, as text. When the calendar functions give no result the date
// itself is returned, so a window at that edge gets narrower instead of failing.
std::string shifted(NaiveDate d, std::int64_t days) {
  auto x = days < 0 ? date_minus_days(d, -days) : date_plus_days(d, days);
  return x ? write_date(*x) : write_date(d);
}

// A row becomes a punch only with a schedule date and a clock time.
std::optional<EvalPunch> punch_of(const RawPunch& r, NaiveDate day) {
  if (!r.day_number || !r.clock_minutes) return std::nullopt;
  std::string key;
  key.reserve(r.date.size() + 1 + r.time.size());
  key.append(r.date).append("T").append(r.time);
  // The minute is moved by whole days from the work date: 00:30 on the next day is 30 + 1440 =
  // 1470, and 23:50 on the day before is 1430 - 1440 = -10.
  return EvalPunch{std::move(key), *r.clock_minutes + 1440 * (*r.day_number - day.days), r.direction, r.source,
                   r.source_device, false};
}

// The punch date of a correction may differ from its work date, so it gets the same day shift as a
// stored punch: 06:00 on the day after the work date becomes 360 + 1440 = 1800. The key comes from
// the id, which keeps it apart from a stored punch at the same time.
std::optional<EvalPunch> correction_of(const RawCorrection& c, NaiveDate day) {
  auto d = attendance_workbench::validate_schedule_date(c.punch_date);
  auto m = attendance_workbench::clock_text_minutes(c.punch_time);
  if (!d || !m) return std::nullopt;
  return EvalPunch{fmt::format("correction:{}", c.id), *m + 1440 * (d->days - day.days), c.punch_kind,
                   fmt::format("核准補登 #{}", c.id), "", true};
}

// A month's punches share a few dozen date and time texts: each is read once.
struct TextMemo {
  // Unreadable texts are remembered too, as an empty value, so they are not parsed again either.
  std::unordered_map<std::string, std::optional<std::int32_t>> days;
  std::unordered_map<std::string, std::optional<std::int64_t>> minutes;

  std::optional<std::int32_t> day(const std::string& text) {
    auto it = days.find(text);
    if (it != days.end()) return it->second;
    auto d = attendance_workbench::validate_schedule_date(text);
    return days.emplace(text, d ? std::optional(d->days) : std::nullopt).first->second;
  }
  std::optional<std::int64_t> minute(const std::string& text) {
    auto it = minutes.find(text);
    if (it != minutes.end()) return it->second;
    return minutes.emplace(text, attendance_workbench::clock_text_minutes(text)).first->second;
  }
};

// `first` is the column where kPunchColumns begins: 1 in the range query, which puts user_no in
// front, and 0 in the direct query.
RawPunch raw_of(db::Statement& r, int first, TextMemo& memo) {
  RawPunch p{r.text(first), r.text(first + 1), r.text(first + 2), r.text(first + 3), r.text(first + 4), {}, {}};
  auto d = memo.day(p.date);
  auto m = memo.minute(p.time);
  // Both numbers are set or neither is; punch_of later drops a row that lacks them.
  if (d && m) {
    p.day_number = *d;
    p.clock_minutes = *m;
  }
  return p;
}

// Reads the punches and corrections of the whole context range, for one person or for everybody.
Result<void> fill_punch_cache(EvalContext& ctx) {
  db::Connection& conn = *ctx.conn;
  const bool one = ctx.single_user_no.has_value();
  // ?3: the one person, else NULL (bound by hand: GCC's optional warnings at -O3).
  auto bind_person = [&](db::Statement& st) {
    if (one)
      st.bind(3, static_cast<std::int64_t>(*ctx.single_user_no));
    else
      st.bind(3, nullptr);
  };
  std::unordered_map<std::uint32_t, std::vector<RawPunch>> punches;
  {
    // Both texts mention ?3, so the same binding serves them: in the second form it is bound to
    // NULL and the test on it holds for each row.
    const std::string sql = fmt::format(
        "SELECT p.user_no,{}{}{}", kPunchColumns, kPunchFrom,
        one ? "WHERE p.user_no=?3 AND p.date BETWEEN ?1 AND ?2 ORDER BY p.user_no,p.date,p.time"
            : "WHERE p.date BETWEEN ?1 AND ?2 AND ?3 IS NULL ORDER BY p.user_no,p.date,p.time");
    VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
    // The margin lets the first and last day of the range find their full windows of D-1 to D+2: a
    // range from the 10th to the 12th reads the 9th to the 14th.
    st.bind(1, shifted(ctx.from, -1)).bind(2, shifted(ctx.to, 2));
    bind_person(st);
    TextMemo memo;
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      punches[static_cast<std::uint32_t>(r.int64(0))].push_back(raw_of(r, 1, memo));
    }));
  }
  std::map<std::pair<std::uint32_t, std::string>, std::vector<RawCorrection>> corrections;
  {
    // No margin here: a day takes only corrections filed under its own work date, whatever their
    // punch date, so the map is keyed by person and work date.
    const std::string sql = fmt::format(
        "SELECT c.user_no,c.work_date,c.id,c.punch_date,c.punch_time,c.punch_kind FROM attendance_corrections c "
        "WHERE c.work_date BETWEEN ?1 AND ?2 AND c.status='approved' AND (?3 IS NULL OR c.user_no=?3) AND {} "
        "ORDER BY c.id",
        db::active_person_row_filter("c"));
    VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
    st.bind(1, ctx.from_text).bind(2, ctx.to_text);
    bind_person(st);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      corrections[{static_cast<std::uint32_t>(r.int64(0)), r.text(1)}].push_back(
          RawCorrection{r.int64(2), r.text(3), r.text(4), r.text(5)});
    }));
  }
  // Ordered by date text (the query's order already, but for values of other
  // types) so a day's neighbourhood is found by bisection.
  for (auto& [user, list] : punches)
    std::stable_sort(list.begin(), list.end(), [](const RawPunch& a, const RawPunch& b) { return a.date < b.date; });
  // The cells are set together, after both queries have succeeded; an error in the second must not
  // leave punches cached without their corrections.
  ctx.punches = std::move(punches);
  ctx.corrections = std::move(corrections);
  return {};
}

// Gives the punches for one person and day by the same window and the same conversions as the
// cache, but leaves the context's cells alone, because its rows would not cover the context's
// range.
Result<std::vector<EvalPunch>> direct_punches(EvalContext& ctx, std::uint32_t user_no, NaiveDate day,
                                              std::string_view date) {
  db::Connection& conn = *ctx.conn;
  std::vector<EvalPunch> out;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT {}{}WHERE p.user_no=?1 AND p.date BETWEEN ?2 AND ?3 "
                                                      "ORDER BY p.date,p.time",
                                                      kPunchColumns, kPunchFrom)));
    st.bind(1, static_cast<std::int64_t>(user_no)).bind(2, shifted(day, -1)).bind(3, shifted(day, 2));
    TextMemo memo;
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      if (auto p = punch_of(raw_of(r, 0, memo), day)) out.push_back(std::move(*p));
    }));
  }
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT c.id,c.punch_date,c.punch_time,c.punch_kind FROM "
                                                    "attendance_corrections c WHERE c.user_no=?1 AND c.work_date=?2 "
                                                    "AND c.status='approved' AND {}",
                                                    db::active_person_row_filter("c"))));
  st.bind(1, static_cast<std::int64_t>(user_no)).bind(2, date);
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    if (auto p = correction_of(RawCorrection{r.int64(0), r.text(1), r.text(2), r.text(3)}, day)) out.push_back(std::move(*p));
  }));
  return out;
}

}  // namespace

// The returned pointer leads into the context's own map, so it must not be used after the context
// is gone or the cell is replaced.
Result<const std::unordered_map<std::uint32_t, EmploymentWindow>*> load_employment_windows(EvalContext& ctx) {
  if (!ctx.employment) {
    std::unordered_map<std::uint32_t, EmploymentWindow> map;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT user_no,employment_start,employment_end,COALESCE(name,'') "
                                               "FROM users ORDER BY rowid"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      // Assignment overwrites, so with the rowid order the later row would win if a number
      // occurred twice.
      map[static_cast<std::uint32_t>(r.int64(0))] = EmploymentWindow{r.opt_text(1), r.opt_text(2), r.text(3)};
    }));
    ctx.employment = std::move(map);
  }
  return &*ctx.employment;
}

// The two cells are tested separately: if the holiday query fails, the calendar stays loaded and
// the next call reads only the holidays.
Result<void> load_calendar(EvalContext& ctx) {
  if (!ctx.calendar) {
    std::unordered_map<std::string, CalendarEntry> map;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT date,kind,shift_id,name FROM attendance_calendar ORDER BY rowid"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { map[r.text(0)] = CalendarEntry{r.text(1), r.opt_int64(2), r.text(3)}; }));
    ctx.calendar = std::move(map);
  }
  if (!ctx.holidays) {
    std::unordered_map<std::string, std::string> map;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT date,name FROM holiday_dates ORDER BY rowid"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { map[r.text(0)] = r.text(1); }));
    ctx.holidays = std::move(map);
  }
  return {};
}

// An empty optional means no entry for the date, as distinct from an error. The lookup compares
// text, so the date must be written as the table has it.
Result<std::optional<CalendarEntry>> calendar_entry_on(EvalContext& ctx, std::string_view date) {
  VEKO_TRY(load_calendar(ctx));
  auto it = ctx.calendar->find(std::string(date));
  if (it == ctx.calendar->end()) return std::optional<CalendarEntry>{};
  return std::optional<CalendarEntry>(it->second);
}

Result<std::optional<std::string>> holiday_entry_on(EvalContext& ctx, std::string_view date) {
  VEKO_TRY(load_calendar(ctx));
  auto it = ctx.holidays->find(std::string(date));
  if (it == ctx.holidays->end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<std::vector<EvalPunch>> load_punches_for_evaluation(EvalContext& ctx, std::uint32_t user_no,
                                                           std::string_view date) {
  auto day = parse_ymd(date);
  // An unreadable date gives an empty list, not an error.
  if (!day) return std::vector<EvalPunch>{};
  const bool outside = *day < ctx.from || *day > ctx.to || (ctx.single_user_no && *ctx.single_user_no != user_no);
  if (outside) return direct_punches(ctx, user_no, *day, date);
  if (!ctx.punches || !ctx.corrections) VEKO_TRY(fill_punch_cache(ctx));

  std::vector<EvalPunch> out;
  const std::string lo = shifted(*day, -1), hi = shifted(*day, 2);
  if (auto it = ctx.punches->find(user_no); it != ctx.punches->end()) {
    const auto& list = it->second;
    // Bisection relies on the date order set by fill_punch_cache; for YYYY-MM-DD text, text order
    // is date order. The loop then stops at the first row past D+2.
    auto r = std::partition_point(list.begin(), list.end(), [&](const RawPunch& x) { return x.date < lo; });
    for (; r != list.end() && !(r->date > hi); ++r)
      if (auto p = punch_of(*r, *day)) out.push_back(std::move(*p));
  }
  // Corrections follow all stored punches, so the list as a whole need not be in minute order.
  if (auto it = ctx.corrections->find({user_no, std::string(date)}); it != ctx.corrections->end())
    for (const auto& c : it->second)
      if (auto p = correction_of(c, *day)) out.push_back(std::move(*p));
  return out;
}

Result<std::vector<PlanAssignmentRow>> load_plan_assignments(EvalContext& ctx, std::int64_t person_id,
                                                             std::string_view date) {
  if (!ctx.plan_assignments) {
    std::unordered_map<std::int64_t, std::vector<PlanAssignmentRow>> map;
    // Reads the assignments of all persons at once, so the first call also serves later calls for
    // other people.
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT person_id,starts_on,ends_on,id,plan_id FROM attendance_wb_assignments"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      map[r.int64(0)].push_back(PlanAssignmentRow{r.int64(0), r.text(1), r.opt_text(2), r.int64(3), r.int64(4)});
    }));
    ctx.plan_assignments = std::move(map);
  }
  std::vector<PlanAssignmentRow> out;
  auto it = ctx.plan_assignments->find(person_id);
  if (it == ctx.plan_assignments->end()) return out;
  // Both ends are inclusive, and an assignment without an end covers each date from its start on.
  for (const auto& a : it->second)
    if (std::string_view(a.starts_on) <= date && (!a.ends_on || std::string_view(*a.ends_on) >= date)) out.push_back(a);
  // The query sets no order, so this sort alone decides it. With equal starts, ends of none, the
  // 20th and the 10th come out as none, the 10th, the 20th; the id settles full ties.
  std::sort(out.begin(), out.end(), [](const PlanAssignmentRow& a, const PlanAssignmentRow& b) {
    if (a.starts_on != b.starts_on) return a.starts_on < b.starts_on;
    if (a.ends_on.has_value() != b.ends_on.has_value()) return !a.ends_on.has_value();
    if (a.ends_on && *a.ends_on != *b.ends_on) return *a.ends_on < *b.ends_on;
    return a.id < b.id;
  });
  return out;
}

}  // namespace veko::attendance
