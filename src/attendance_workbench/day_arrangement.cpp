/*
 * Decides which arrangement holds for a person on a date. A published row for that date comes
 * first, unless it says to inherit; otherwise the day is taken from the personal plan or, failing
 * that, the group's plan, and then adjusted by the calendar. The rules are written once as
 * templates over a fetch object: one kind queries the connection each time, the other goes through
 * the caches of an evaluation context. Both fetch types must offer the same members and answer
 * alike, or the two forms would disagree about a day.
 */
#include "attendance_workbench/day_arrangement.h"

#include <fmt/format.h>

#include <algorithm>

#include "attendance_eval.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/people.h"

namespace veko::attendance_workbench {
namespace {

using attendance_groups::AttendanceGroup;

// The version id later becomes the negative source revision of the resolved day.
struct PlanSource {
  std::int64_t version_id = 0;
  std::string payload;
  std::optional<std::string> group_name;  // set when the plan came through the group
};

// Data access of the connection form.
struct ConnFetch {
  db::Connection& conn;

  // A date can have several published rows; the highest id is the one in force.
  Result<std::optional<PublishedRow>> published(std::int64_t person, std::string_view date) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,payload FROM attendance_wb_published WHERE person_id=?1 AND "
                                          "work_date=?2 ORDER BY id DESC LIMIT 1"));
    st.bind_all(person, date);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<PublishedRow>{};
    return std::optional<PublishedRow>(PublishedRow{st.int64(0), st.text(1)});
  }

  // The inner join hides an assignment whose version row is missing, so an older assignment
  // covering the date can take its place. The context form has to imitate this.
  Result<std::optional<PlanSource>> assigned_plan(std::int64_t person, std::string_view date) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT v.id,v.payload FROM attendance_wb_assignments a JOIN "
                                          "attendance_wb_versions v ON v.id=a.plan_id WHERE a.person_id=?1 AND "
                                          "a.starts_on<=?2 AND (a.ends_on IS NULL OR a.ends_on>=?2) ORDER BY "
                                          "a.starts_on DESC LIMIT 1"));
    st.bind_all(person, date);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<PlanSource>{};
    return std::optional<PlanSource>(PlanSource{st.int64(0), st.text(1), std::nullopt});
  }

  Result<std::optional<AttendanceGroup>> group(std::int64_t person, std::string_view date) {
    return attendance_groups::attendance_group_for_person(conn, person, date);
  }

  Result<std::optional<std::string>> version(std::int64_t id, std::string_view kind) {
    return conn.query_optional<std::string>("SELECT payload FROM attendance_wb_versions WHERE id=?1 AND kind=?2", id,
                                            kind);
  }

  Result<std::optional<CalendarEntry>> calendar(std::string_view date) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT kind,shift_id,name FROM attendance_calendar WHERE date=?1"));
    st.bind_all(date);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<CalendarEntry>{};
    return std::optional<CalendarEntry>(CalendarEntry{st.text(0), st.opt_int64(1), st.text(2)});
  }

  Result<std::optional<std::string>> holiday(std::string_view date) {
    return conn.query_optional<std::string>("SELECT name FROM holiday_dates WHERE date=?1", date);
  }
};

// Data access of the context form: every table once per context.
struct CtxFetch {
  EvalContext& ctx;

  // Looks a version up by id alone and keeps its kind beside the payload, so version() can test
  // the kind without another query. A missing id is stored as an empty value and is not queried
  // again either.
  Result<std::optional<std::pair<std::string, std::string>>> version_row(std::int64_t id) {
    if (auto it = ctx.versions.find(id); it != ctx.versions.end()) return it->second;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT kind,payload FROM attendance_wb_versions WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    std::optional<std::pair<std::string, std::string>> value;
    if (row) value.emplace(st.text(0), st.text(1));
    ctx.versions.emplace(id, value);
    return value;
  }

  // Fills the published cache for one day more on each side than the context's range. A context
  // for a single user loads each requested person separately; any other context loads everyone in
  // one query.
  Result<void> load_published(std::int64_t person) {
    const bool one_person = ctx.single_user_no.has_value();
    // For a context of many people, a filled cache is complete, and a person absent from it has no
    // rows. In the single-user case absence proves nothing until that person is listed as loaded.
    if (ctx.published && (!one_person || ctx.published_loaded_for.contains(person))) return {};
    const std::string lo = write_date(date_pred(ctx.from).value_or(ctx.from));
    const std::string hi = write_date(date_succ(ctx.to).value_or(ctx.to));
    std::unordered_map<std::int64_t, std::map<std::string, PublishedRow>> rows;
    auto keep = [&](db::Statement& r) {
      auto& slot = rows[r.int64(0)];
      auto it = slot.find(r.text(1));
      // Rows arrive in no set order, so a later one replaces the kept one only if its id is
      // higher.
      if (it == slot.end() || it->second.id < r.int64(2)) slot[r.text(1)] = PublishedRow{r.int64(2), r.text(3)};
    };
    if (one_person) {
      VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT person_id,work_date,id,payload FROM attendance_wb_published "
                                                 "WHERE person_id=?1 AND work_date BETWEEN ?2 AND ?3"));
      st.bind_all(person, lo, hi);
      VEKO_TRY(st.each_row(keep));
    } else {
      VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT person_id,work_date,id,payload FROM attendance_wb_published "
                                                 "WHERE work_date BETWEEN ?1 AND ?2"));
      st.bind_all(lo, hi);
      VEKO_TRY(st.each_row(keep));
    }
    // Created even when no rows were found, since published() dereferences it and an empty cache
    // must still count as loaded.
    if (!ctx.published) ctx.published.emplace();
    for (auto& [p, days] : rows) (*ctx.published)[p] = std::move(days);
    ctx.published_loaded_for.insert(person);
    return {};
  }

  Result<std::optional<PublishedRow>> published(std::int64_t person, std::string_view date) {
    auto day = validate_schedule_date(date);
    // Must match the range read by load_published. For a context from the 10th to the 12th, dates
    // from the 9th to the 13th come from the cache, and anything else, including text that is not
    // a date, goes to the connection.
    const bool in_window = day && date_succ(*day).value_or(*day) >= ctx.from && date_pred(*day).value_or(*day) <= ctx.to;
    if (!in_window) return ConnFetch{*ctx.conn}.published(person, date);
    VEKO_TRY(load_published(person));
    auto p = ctx.published->find(person);
    if (p == ctx.published->end()) return std::optional<PublishedRow>{};
    auto d = p->second.find(std::string(date));
    if (d == p->second.end()) return std::optional<PublishedRow>{};
    return std::optional<PublishedRow>(d->second);
  }

  Result<std::optional<PlanSource>> assigned_plan(std::int64_t person, std::string_view date) {
    VEKO_TRY_ASSIGN(auto rows, attendance::load_plan_assignments(ctx, person, date));
    // Newest start first; a row whose version is gone is skipped, as the join does.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      // The kind is not tested here, just as the join in the connection form does not test it.
      VEKO_TRY_ASSIGN(auto v, version_row(it->plan_id));
      if (v) return std::optional<PlanSource>(PlanSource{it->plan_id, v->second, std::nullopt});
    }
    return std::optional<PlanSource>{};
  }

  Result<std::optional<AttendanceGroup>> group(std::int64_t person, std::string_view date) {
    return attendance_groups::group_resolution_for_people(ctx.groups, *ctx.conn, person, date);
  }

  Result<std::optional<std::string>> version(std::int64_t id, std::string_view kind) {
    VEKO_TRY_ASSIGN(auto v, version_row(id));
    if (!v || v->first != kind) return std::optional<std::string>{};
    return std::optional<std::string>(v->second);
  }

  Result<std::optional<CalendarEntry>> calendar(std::string_view date) { return attendance::calendar_entry_on(ctx, date); }
  Result<std::optional<std::string>> holiday(std::string_view date) { return attendance::holiday_entry_on(ctx, date); }
};

// Remainder that is never negative for a positive n: -1 modulo 7 gives 6, where the plain operator
// gives -1. It keeps the result usable as an index.
std::int64_t euclid_mod(std::int64_t a, std::int64_t n) {
  const std::int64_t r = a % n;
  return r < 0 ? r + n : r;
}

// The day types that a make-up workday may turn into work; holiday and unassigned are not among
// them.
bool is_off_day(std::string_view t) { return t == "rest" || t == "rest_day" || t == "regular_off"; }

// Resolves a day without looking at published rows. It picks the plan, takes the plan's entry for
// the date, then lets the calendar change that entry. An empty result means that no plan was
// found, which differs from a free plan, whose day exists with the type unassigned.
template <class Fetch>
Result<std::optional<ResolvedDay>> plan_day(Fetch& fetch, std::int64_t person, std::string_view date_text) {
  VEKO_TRY_ASSIGN(NaiveDate date, validate_schedule_date(date_text));
  VEKO_TRY_ASSIGN(auto source, fetch.assigned_plan(person, date_text));
  // The group is asked only when the person has no assigned plan. A group whose plan version is
  // missing or of another kind yields no day, not an error.
  if (!source) {
    VEKO_TRY_ASSIGN(auto group, fetch.group(person, date_text));
    if (!group) return std::optional<ResolvedDay>{};
    VEKO_TRY_ASSIGN(auto payload, fetch.version(group->plan_version_id, "plan"));
    if (!payload) return std::optional<ResolvedDay>{};
    source = PlanSource{group->plan_version_id, std::move(*payload), group->name};
  }
  VEKO_TRY_ASSIGN(Plan plan, parse_plan_cached(source->payload));

  Arrangement day;
  if (plan.mode == "free") {
    day = Arrangement{"unassigned", {}, ""};
  } else if (plan.mode == "rotation") {
    VEKO_TRY_ASSIGN(NaiveDate start, validate_schedule_date(plan.cycle_start));
    const auto n = static_cast<std::int64_t>(plan.days.size());
    // Dates before the cycle's start count backwards through it: with three entries, the day
    // before the start takes entry 2.
    day = plan.days[static_cast<std::size_t>(euclid_mod(static_cast<std::int64_t>(date.days) - start.days, n))];
  } else {
    // The index runs from 0 to 6, so the plan needs seven entries. Day number 0 takes entry 3 and
    // day number 4 takes entry 0.
    day = plan.days[static_cast<std::size_t>(euclid_mod(static_cast<std::int64_t>(date.days) + 3, 7))];
  }

  VEKO_TRY_ASSIGN(auto entry, fetch.calendar(date_text));
  // A calendar row of whatever kind hides the holiday table for that date; a plain holiday is then
  // treated like a calendar row of kind holiday.
  if (!entry) {
    VEKO_TRY_ASSIGN(auto holiday, fetch.holiday(date_text));
    if (holiday)
      entry = CalendarEntry{"holiday", std::nullopt, trim_space(*holiday).empty() ? "國定假日" : *holiday};
  }
  if (entry) {
    const bool blank = trim_space(entry->name).empty();
    if (entry->kind == "rest") {
      // Replaces whatever the plan had, shifts included.
      day = Arrangement{"rest_day", {}, entry->name};
    } else if (entry->kind == "holiday") {
      // A regular_off day keeps its type whatever the holiday policy says; only its note can
      // change. For other days the policy decides between dropping the shifts and keeping them
      // with a note.
      if (day.day_type == "regular_off") {
        if (!blank) day.note = fmt::format("例假適逢國定假日：{}", entry->name);
      } else if (plan.holiday_policy == "rest") {
        day = Arrangement{"holiday", {}, entry->name};
      } else {
        day.note = fmt::format("國定假日照原排班：{}", entry->name);
      }
    } else if (entry->kind == "workday") {
      // Only a fixed plan's off day is turned into work; other modes and days that are not off
      // stay as planned. The shifts come from the first work or auto entry that has any, so with
      // entry 5 at rest and entry 0 holding shifts, entry 0 is used. Without such an entry the day
      // stays off.
      if (plan.mode == "fixed" && is_off_day(day.day_type)) {
        auto working = std::find_if(plan.days.begin(), plan.days.end(), [](const Arrangement& d) {
          return (d.day_type == "work" || d.day_type == "auto") && !d.shifts.empty();
        });
        if (working != plan.days.end())
          day = Arrangement{working->day_type, working->shifts,
                            blank ? std::string("補行上班日") : fmt::format("補班：{}", entry->name)};
      }
    } else if (entry->kind == "shift") {
      std::optional<std::string> payload;
      if (entry->shift_id) {
        VEKO_TRY_ASSIGN(payload, fetch.version(*entry->shift_id, "shift"));
      }
      // A row without a shift id, or one whose version is missing or of another kind, fails the
      // lookup. Falling back to the plan would hide that the calendar's shift cannot be applied.
      if (!payload) return fail("指定假日班別不存在");
      VEKO_TRY_ASSIGN(Shift shift, parse_shift(*payload));
      day = Arrangement{"work", {std::move(shift)}, entry->name};
    }
  }
  std::string label = source->group_name ? fmt::format("考勤組 · {}", *source->group_name)
                                         : fmt::format("{} · {}", plan_kind_label(plan.mode), plan.name);
  // Plan versions and published rows number separately but share the source revision field, and
  // the sign keeps them apart: plan version 42 gives -42, published row 42 gives 42. Confirmations
  // are matched on this value, so changing the scheme would detach the stored ones.
  return std::optional<ResolvedDay>(ResolvedDay{std::move(day), -source->version_id, std::move(label)});
}

// Puts the published row ahead of the plan. A payload that cannot be parsed or validated is an
// error and does not fall through to the plan.
template <class Fetch>
Result<std::optional<ResolvedDay>> day_in_force(Fetch& fetch, std::int64_t person, std::string_view date) {
  VEKO_TRY_ASSIGN(auto row, fetch.published(person, date));
  if (!row) return plan_day(fetch, person, date);
  VEKO_TRY_ASSIGN(OrderedJson value, parse_json_strict(row->payload));
  if (value.is_object()) {
    auto inherit = value.find("inherit");
    // Only a real boolean true hands the day back to the plan, as if nothing had been published;
    // any other value leaves the payload to be read as an arrangement.
    if (inherit != value.end() && inherit->is_boolean() && inherit->template get<bool>()) return plan_day(fetch, person, date);
  }
  VEKO_TRY_ASSIGN(Arrangement a, parse_arrangement(row->payload));
  if (auto bad = validate_arrangement(a)) return fail(*bad);
  return std::optional<ResolvedDay>(ResolvedDay{std::move(a), row->id, "個人日期安排"});
}

}  // namespace

// An unrecognised mode gets the general label, in line with plan_day, which treats such a mode as
// a weekly plan.
std::string_view plan_kind_label(std::string_view mode) {
  if (mode == "free") return "自由排班";
  if (mode == "smart") return "萬能班表";
  if (mode == "rotation") return "週期輪班";
  return "一般班表";
}

Result<std::optional<ResolvedDay>> day_arrangement_for(db::Connection& conn, std::int64_t person_id,
                                                       std::string_view date) {
  ConnFetch fetch{conn};
  return day_in_force(fetch, person_id, date);
}

Result<std::optional<ResolvedDay>> day_arrangement_for(EvalContext& ctx, std::int64_t person_id,
                                                       std::string_view date) {
  auto key = std::make_pair(person_id, std::string(date));
  if (auto it = ctx.resolved_days.find(key); it != ctx.resolved_days.end()) return it->second;
  CtxFetch fetch{ctx};
  VEKO_TRY_ASSIGN(auto day, day_in_force(fetch, person_id, date));
  // A day without an arrangement is remembered too, while an error returns earlier and is tried
  // again on the next call.
  ctx.resolved_days.emplace(std::move(key), day);
  return day;
}

Result<std::optional<ResolvedDay>> day_arrangement_for_user_no(db::Connection& conn, std::int64_t user_no,
                                                               std::string_view date) {
  auto person = db::active_person_id(conn, user_no);
  // A user number without an active person means no arrangement; other lookup errors are passed
  // on.
  if (!person && person.error().has_code("not_found")) return std::optional<ResolvedDay>{};
  if (!person) return std::unexpected(person.error());
  return day_arrangement_for(conn, *person, date);
}

Result<std::optional<ResolvedDay>> resolve_plan_day(db::Connection& conn, std::int64_t person_id,
                                                    std::string_view date) {
  ConnFetch fetch{conn};
  return plan_day(fetch, person_id, date);
}

// Does not use resolved_days, which holds the day with published rows applied; storing a bare plan
// day there would give wrong answers to day_arrangement_for.
Result<std::optional<ResolvedDay>> resolve_plan_day(EvalContext& ctx, std::int64_t person_id, std::string_view date) {
  CtxFetch fetch{ctx};
  return plan_day(fetch, person_id, date);
}

}  // namespace veko::attendance_workbench
