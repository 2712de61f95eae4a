/*
 * Builds one person's attendance record for one date as a JSON value. A sealed record is returned
 * as it stands; otherwise the arrangement, permitted punches, overtime and leave are gathered, the
 * shifts are evaluated in order, and totals, flags and status are drawn from the results. Days
 * that are not worked pair their punches by a separate path. The lookup helpers load a whole date
 * range into the shared EvalContext on first use and query single days outside it. Times are
 * minutes from midnight of the evaluated date, so they may be negative or pass 1440.
 */
#include "attendance_workbench/day_eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "attendance_eval.h"
#include "attendance_requests/day_tags.h"
#include "attendance_workbench/after_hours.h"
#include "attendance_workbench/confirmations.h"
#include "attendance_workbench/day_arrangement.h"
#include "attendance_workbench/day_punch_rules.h"
#include "attendance_workbench/day_record.h"
#include "attendance_workbench/day_requests.h"
#include "attendance_workbench/rest_day_pairs.h"
#include "attendance_workbench/sealed_days.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"

namespace veko::attendance_workbench {
namespace {

using attendance::EvalPunch;
using attendance::SegmentEvaluation;
using Json = nlohmann::json;
using PersonDay = EvalContext::PersonDay;

// A lookup is served from the range cache only inside from..to and for the
// context's own person; otherwise the single-row query runs and keeps nothing.
bool from_cache(const EvalContext& ctx, std::uint32_t user_no, std::string_view date) {
  return in_context_range(ctx, date) && (!ctx.single_user_no || *ctx.single_user_no == user_no);
}

// ?1, ?2: the context's range; ?3: its one person, else NULL (bound by hand, as
// the punch loader does, to keep GCC's optional warnings quiet).
void bind_range(db::Statement& st, const EvalContext& ctx) {
  st.bind(1, ctx.from_text).bind(2, ctx.to_text);
  // The range queries test "?3 IS NULL OR user_no=?3", so a null here opens them to all people
  // instead of matching nobody.
  if (ctx.single_user_no)
    st.bind(3, static_cast<std::int64_t>(*ctx.single_user_no));
  else
    st.bind(3, nullptr);
}

// Pending and approved requests are both returned with their status, since place_overtime needs to
// tell them apart. Rows with another status are left out by the query on either path.
Result<std::vector<OvertimeRequestRow>> overtime_rows(EvalContext& ctx, std::uint32_t u, const std::string& d) {
  if (!from_cache(ctx, u, d)) {
    std::vector<OvertimeRequestRow> rows;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare(fmt::format(
                                 "SELECT o.status,o.start_time,o.end_time FROM attendance_overtime_requests o WHERE "
                                 "o.user_no=?1 AND o.work_date=?2 AND o.status IN ('pending','approved') AND {}",
                                 db::active_person_row_filter("o"))));
    st.bind_all(u, d);
    VEKO_TRY(st.each_row([&](db::Statement& r) { rows.push_back({r.text(0), r.text(1), r.text(2)}); }));
    return rows;
  }
  if (!ctx.overtime) {
    std::map<PersonDay, std::vector<OvertimeRequestRow>> map;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare(fmt::format(
                                 "SELECT o.user_no,o.work_date,o.status,o.start_time,o.end_time FROM "
                                 "attendance_overtime_requests o WHERE o.work_date BETWEEN ?1 AND ?2 AND o.status IN "
                                 "('pending','approved') AND (?3 IS NULL OR o.user_no=?3) AND {} ORDER BY "
                                 "o.work_date,o.status,o.user_no,o.id",
                                 db::active_person_row_filter("o"))));
    bind_range(st, ctx);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      map[{static_cast<std::uint32_t>(r.int64(0)), r.text(1)}].push_back({r.text(2), r.text(3), r.text(4)});
    }));
    // The map is stored only after the whole read has succeeded. A failed query leaves the cache
    // unset, so a later call tries again instead of taking a partial map for the full answer.
    ctx.overtime = std::move(map);
  }
  // Once the range is loaded, a missing key means that the person has no such request that day,
  // not that the day is still to be read.
  auto it = ctx.overtime->find({u, d});
  return it == ctx.overtime->end() ? std::vector<OvertimeRequestRow>{} : it->second;
}

// Reads five neighbouring columns starting at c: slot start, slot end, duration kind, part and the
// trip flag. Both leave queries must keep that order; the range query passes 2 because user number
// and date come first.
LeaveSlot leave_slot_of(db::Statement& r, int c) {
  return LeaveSlot{r.int64(c), r.int64(c + 1), r.text(c + 2), r.opt_text(c + 3).value_or(""), r.int64(c + 4) != 0};
}

Result<std::vector<LeaveSlot>> leave_slots(EvalContext& ctx, std::uint32_t u, const std::string& d) {
  // The leave type is joined with LEFT JOIN and its category defaults to 'leave', so a request
  // whose type has no row still counts as leave and is not taken for an official trip.
  const std::string join =
      "FROM attendance_leave_days d JOIN attendance_leave_requests l ON l.id=d.request_id LEFT JOIN "
      "attendance_leave_types lt ON lt.code=l.leave_type ";
  if (!from_cache(ctx, u, d)) {
    std::vector<LeaveSlot> rows;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare(fmt::format(
                                 "SELECT d.slot_start,d.slot_end,l.duration_kind,l.part,COALESCE(lt.category,'leave')="
                                 "'official_trip' {}WHERE d.user_no=?1 AND d.work_date=?2 AND l.status='approved' AND {}",
                                 join, db::active_person_row_filter("d"))));
    st.bind_all(u, d);
    VEKO_TRY(st.each_row([&](db::Statement& r) { rows.push_back(leave_slot_of(r, 0)); }));
    return rows;
  }
  if (!ctx.leave_slots) {
    std::map<PersonDay, std::vector<LeaveSlot>> map;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare(fmt::format(
                                 "SELECT d.user_no,d.work_date,d.slot_start,d.slot_end,l.duration_kind,l.part,"
                                 "COALESCE(lt.category,'leave')='official_trip' {}WHERE d.work_date BETWEEN ?1 AND ?2 "
                                 "AND l.status='approved' AND (?3 IS NULL OR d.user_no=?3) AND {} ORDER BY "
                                 "d.user_no,d.leave_type,d.work_date,d.request_id",
                                 join, db::active_person_row_filter("d"))));
    bind_range(st, ctx);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      map[{static_cast<std::uint32_t>(r.int64(0)), r.text(1)}].push_back(leave_slot_of(r, 2));
    }));
    ctx.leave_slots = std::move(map);
  }
  auto it = ctx.leave_slots->find({u, d});
  return it == ctx.leave_slots->end() ? std::vector<LeaveSlot>{} : it->second;
}

// Counts the corrections still waiting for a decision. The caller turns one or more into a flag
// and also writes the number into the record.
Result<std::int64_t> pending_corrections(EvalContext& ctx, std::uint32_t u, const std::string& d) {
  if (!from_cache(ctx, u, d))
    return ctx.conn->query_value<std::int64_t>(
        fmt::format("SELECT COUNT(*) FROM attendance_corrections c WHERE c.user_no=?1 AND c.work_date=?2 AND "
                    "c.status='pending' AND {}",
                    db::active_person_row_filter("c")),
        u, d);
  if (!ctx.pending_corrections) {
    std::map<PersonDay, std::int64_t> map;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare(fmt::format(
                                 "SELECT c.user_no,c.work_date,COUNT(*) FROM attendance_corrections c WHERE c.work_date "
                                 "BETWEEN ?1 AND ?2 AND c.status='pending' AND (?3 IS NULL OR c.user_no=?3) AND {} "
                                 "GROUP BY c.user_no,c.work_date",
                                 db::active_person_row_filter("c"))));
    bind_range(st, ctx);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      map[{static_cast<std::uint32_t>(r.int64(0)), r.text(1)}] = r.int64(2);
    }));
    ctx.pending_corrections = std::move(map);
  }
  auto it = ctx.pending_corrections->find({u, d});
  // GROUP BY yields no row for a day without pending corrections, so a missing key is a count of
  // zero.
  return it == ctx.pending_corrections->end() ? 0 : it->second;
}

// Tells whether an approved after-hours exemption exists for the day. The cached form is a set of
// person-days, because presence alone is the answer.
Result<bool> has_exemption(EvalContext& ctx, std::uint32_t u, const std::string& d) {
  if (!from_cache(ctx, u, d))
    return ctx.conn->query_value<bool>(
        fmt::format("SELECT EXISTS(SELECT 1 FROM attendance_after_hours_exemptions e WHERE e.user_no=?1 AND "
                    "e.work_date=?2 AND e.status='approved' AND {})",
                    db::active_person_row_filter("e")),
        u, d);
  if (!ctx.exemptions) {
    std::set<PersonDay> set;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare(fmt::format(
                                 "SELECT e.user_no,e.work_date FROM attendance_after_hours_exemptions e WHERE "
                                 "e.work_date BETWEEN ?1 AND ?2 AND e.status='approved' AND (?3 IS NULL OR "
                                 "e.user_no=?3) AND {}",
                                 db::active_person_row_filter("e"))));
    bind_range(st, ctx);
    VEKO_TRY(st.each_row([&](db::Statement& r) { set.insert({static_cast<std::uint32_t>(r.int64(0)), r.text(1)}); }));
    ctx.exemptions = std::move(set);
  }
  return ctx.exemptions->contains({u, d});
}

// Works in two cached steps: first the codes of the tag kinds whose action is "exempt", then the
// person-days that carry one of them. The codes are loaded whether or not the day lies in the
// context's range, as both paths compare against them.
Result<bool> has_exempt_tag(EvalContext& ctx, std::uint32_t u, const std::string& d) {
  if (!ctx.exempt_tags) {
    VEKO_TRY_ASSIGN(auto kinds, attendance_requests::load_day_tag_kinds(*ctx.conn));
    std::set<std::string> names;
    for (const auto& k : kinds)
      if (k.action == "exempt") names.insert(k.code);
    ctx.exempt_tags = std::move(names);
  }
  // With no exempting tag kind configured no tag can match, so the tag table is not read at all.
  if (ctx.exempt_tags->empty()) return false;
  if (!from_cache(ctx, u, d)) {
    bool found = false;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare(fmt::format(
                                 "SELECT t.tag FROM attendance_day_tags t WHERE t.user_no=?1 AND t.work_date=?2 AND {}",
                                 db::active_person_row_filter("t"))));
    st.bind_all(u, d);
    VEKO_TRY(st.each_row([&](db::Statement& r) { found = found || ctx.exempt_tags->contains(r.text(0)); }));
    return found;
  }
  if (!ctx.exempt_tagged) {
    VEKO_TRY_ASSIGN(auto tags, attendance_requests::day_tags_in_range(*ctx.conn, ctx.from_text, ctx.to_text,
                                                                      ctx.single_user_no));
    std::set<PersonDay> set;
    // A person-day enters the set when at least one of its tags exempts, so other tags on the same
    // day make no difference.
    for (const auto& [key, list] : tags)
      if (std::any_of(list.begin(), list.end(), [&](const std::string& t) { return ctx.exempt_tags->contains(t); }))
        set.insert(key);
    ctx.exempt_tagged = std::move(set);
  }
  return ctx.exempt_tagged->contains({u, d});
}

// Lists the unretired devices whose transport is in error. It is read once per context, so a
// device that changes state later is not noticed by the same context. The pointer refers to
// storage inside the context and must not outlive it.
Result<const std::vector<std::string>*> offline_devices(EvalContext& ctx) {
  if (!ctx.offline_devices) {
    std::vector<std::string> keys;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT h.source_device FROM event_transport_health h JOIN "
                                               "configured_devices d ON d.device_key=h.source_device WHERE "
                                               "d.retired_at IS NULL AND h.state='transport_error'"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { keys.push_back(r.text(0)); }));
    ctx.offline_devices = std::move(keys);
  }
  return &*ctx.offline_devices;
}

// An "auto" day counts as a working day even before its shift is known. Other types, "unassigned"
// among them, take the rest-day path.
bool working(std::string_view t) { return t == "work" || t == "auto"; }


// The stored document as an answer value, without a round trip through text.
Json to_answer(const OrderedJson& v) {
  if (v.is_object()) {
    Json o = Json::object();
    for (const auto& [k, x] : v.items()) o[k] = to_answer(x);
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(to_answer(x));
    return a;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // those above the signed 64-bit maximum would not survive the signed read.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

// The value of `key` from the context's short list, written on the first meeting.
template <class Key, class Write>
Json remembered_value(std::vector<std::pair<Key, Json>>& list, const Key& key, Write write) {
  // The list is searched from the front, so its length is capped. Once 16 values are held, a
  // further key is written afresh on each call; the result is the same, only without the saving.
  constexpr std::size_t kRemembered = 16;
  for (const auto& [k, v] : list)
    if (k == key) return v;
  Json value = write(key);
  if (list.size() < kRemembered) list.emplace_back(key, value);
  return value;
}

Json shift_value(EvalContext& ctx, const Shift& s) {
  return remembered_value(ctx.shift_values, s, [](const Shift& x) { return to_answer(shift_json(x)); });
}

Json arrangement_value(EvalContext& ctx, const Arrangement& a) {
  return remembered_value(ctx.arrangement_values, a, [](const Arrangement& x) { return to_answer(arrangement_json(x)); });
}

// Adds up the minutes that the span shares with each interval. The intervals must not overlap one
// another, or shared minutes would count twice. For a span of 540 to 1080 against 500 to 560 and
// 1050 to 1140 the result is 20 + 30 = 50.
std::int64_t overlap_with(const Span& s, const std::vector<Span>& merged) {
  std::int64_t total = 0;
  for (const auto& a : merged) total += std::max<std::int64_t>(0, std::min(s.end, a.end) - std::max(s.start, a.start));
  return total;
}

// A member put straight into the object: an initializer list first builds every
// member as a two-element array and copies it, which was most of a record's cost.
// As with the list, a key already there keeps its value.
template <class V>
void put(Json& object, const char* key, V&& value) {
  // The target must already be an object, because get_ref throws on a value of another kind;
  // callers therefore start from Json::object().
  object.get_ref<Json::object_t&>().emplace(key, Json(std::forward<V>(value)));
}

// One evaluated shift with its result. The pointer refers into the caller's list of shifts, so
// that list must neither change nor go away while runs are in use.
struct ShiftRun {
  const Shift* shift;
  SegmentEvaluation result;
};

}  // namespace

// Gives nothing when the user number has no person, or when neither the day nor a neighbouring day
// has an arrangement. An invalid date, an invalid arrangement or a failed query is returned as an
// error. With ctx.summary_rows the same totals are computed, but the detailed members are left
// out.
Result<std::optional<Json>> evaluate_person_day(EvalContext& ctx, std::uint32_t user_no, std::string_view date_view) {
  const std::string date(date_view);
  VEKO_TRY_ASSIGN(NaiveDate day, validate_schedule_date(date));
  VEKO_TRY_ASSIGN(auto person, context_person_id(ctx, user_no));
  if (!person) return std::optional<Json>{};
  VEKO_TRY_ASSIGN(auto sealed, sealed_day_record(ctx, *person, date));
  // A sealed day ends the work here, so later changes to punches, leave or plans do not alter what
  // is returned for it.
  if (sealed) return sealed;

  const std::string before = write_date(date_pred(day).value_or(day));
  const std::string after = write_date(date_succ(day).value_or(day));
  VEKO_TRY_ASSIGN(auto resolved, day_arrangement_for(ctx, *person, date));
  // A day without an arrangement is still evaluated when a neighbour has one, as "unassigned" with
  // revision 0. The following day is looked up only if the preceding one has nothing, since one of
  // them is enough.
  if (!resolved) {
    VEKO_TRY_ASSIGN(auto prev, day_arrangement_for(ctx, *person, before));
    std::optional<ResolvedDay> next;
    if (!prev) {
      VEKO_TRY_ASSIGN(next, day_arrangement_for(ctx, *person, after));
    }
    if (!prev && !next) return std::optional<Json>{};
    resolved = ResolvedDay{Arrangement{"unassigned", {}, ""}, 0, "相鄰新班次核對"};
  }
  Arrangement arrangement = resolved->arrangement;
  std::string source = resolved->source;

  VEKO_TRY_ASSIGN(auto windows, attendance::load_employment_windows(ctx));
  std::string name;
  if (auto w = windows->find(user_no); w != windows->end()) {
    name = w->second.name;
    const auto& start = w->second.employment_start;
    const auto& end = w->second.employment_end;
    // Both bounds belong to the employment: with an end of 2024-03-31 that day is still evaluated
    // normally and 2024-04-01 becomes unassigned. The comparison is on text, which is sound for
    // dates written as YYYY-MM-DD. A missing or empty bound leaves that side open.
    if ((start && !start->empty() && *start > date) || (end && !end->empty() && *end < date)) {
      // Only the arrangement is replaced. The source text keeps its origin and gains a suffix, and
      // the source revision stays that of the resolved day.
      arrangement = Arrangement{"unassigned", {}, "非任職期間"};
      source += " · 非任職期間";
    }
  }
  // This comes before anything reads the shifts. The code below takes the first and last segment
  // of a shift without testing for an empty list, so each shift needs at least one segment.
  if (auto bad = validate_arrangement(arrangement)) return fail(*bad);

  VEKO_TRY_ASSIGN(auto all_punches, attendance::load_punches_for_evaluation(ctx, user_no, date));
  VEKO_TRY_ASSIGN(auto group, attendance_groups::group_resolution_for_people(ctx.groups, *ctx.conn, *person, date));
  std::vector<EvalPunch> punches;
  // Punches the group does not allow are dropped before anything else sees them, so they can
  // neither count nor appear in the punch list. A person without a group keeps them all. Kept
  // punches are moved, so all_punches must not be read afterwards.
  for (auto& p : all_punches)
    if (!group || punch_allowed_by_group(*group, p.from_correction, p.source, p.source_device))
      punches.push_back(std::move(p));

  VEKO_TRY_ASSIGN(std::string cutoff, context_day_cutoff(ctx));
  VEKO_TRY_ASSIGN(auto ot_rows, overtime_rows(ctx, user_no, date));
  // This placement is measured against the whole arrangement and serves the choice of an automatic
  // shift. The requests are placed again once the day's actual shifts are settled.
  VEKO_TRY_ASSIGN(PlacedOvertime placed_all, place_overtime(ot_rows, shift_span(arrangement.shifts)));
  VEKO_TRY_ASSIGN(auto slots, leave_slots(ctx, user_no, date));

  VEKO_TRY_ASSIGN(DateTime now_instant, now_utc());
  const NaiveDateTime local = to_local(now_instant);
  // The current time on the evaluated day's own scale. At 01:30 on the following day it is 1440 +
  // 90 = 1530; for a day that begins tomorrow, 18:00 today gives -1440 + 1080 = -360.
  const std::int64_t now = (std::int64_t{local.date.days} - day.days) * 1440 + local.time.hour() * 60 +
                           local.time.minute();

  // Neighbour days.
  std::vector<Shift> neighbours[2];
  for (int i = 0; i < 2; ++i) {
    VEKO_TRY_ASSIGN(auto n, day_arrangement_for(ctx, *person, i == 0 ? before : after));
    // A neighbour that is not a working day contributes no shifts, so it lays no claim to punches
    // near midnight.
    if (n && working(n->arrangement.day_type)) neighbours[i] = n->arrangement.shifts;
  }
  // The keys returned here are kept from the shifts of this day, so that a punch belonging to a
  // neighbouring day's shift is not counted on both days.
  std::set<std::string> set_aside = neighbour_set_aside(
      punches, working(arrangement.day_type) ? arrangement.shifts : std::vector<Shift>{}, neighbours[0], neighbours[1]);

  const bool full_day_leave =
      std::any_of(slots.begin(), slots.end(), [](const LeaveSlot& s) { return s.duration_kind == "full_day"; });
  // Collects the leave spans that fall on one shift. Official trips go into both lists given to
  // the evaluation: they excuse the time like other leave, and they are also the leave during
  // which punching is allowed.
  auto leave_of = [&](const Shift& s, bool trips_only) {
    std::vector<Span> out;
    for (const auto& slot : slots) {
      if (trips_only && !slot.official_trip) continue;
      auto iv = leave_intervals(slot, {s});
      out.insert(out.end(), iv.begin(), iv.end());
    }
    return out;
  };
  auto evaluate = [&](const Shift& s, const std::set<std::string>& excluded, std::optional<std::int64_t> limit) {
    attendance::SegmentInputs in;
    in.punches = punches;
    in.leave = leave_of(s, false);
    in.punch_allowed_leave = leave_of(s, true);
    in.now = now;
    in.adjacent_claimed = excluded;
    in.last_segment_limit = limit;
    return attendance::evaluate_segments(s, in);
  };

  std::vector<std::string> flags;
  // The shifts by which the day is judged. An automatic day cuts the list down to the chosen shift
  // or to none, and it must stay unchanged once runs point into it.
  std::vector<Shift> copy = working(arrangement.day_type) ? arrangement.shifts : std::vector<Shift>{};
  Json candidates = Json::array();
  bool unresolved_auto = false, auto_has_punches = false;
  if (arrangement.day_type == "auto") {
    // The lookup passes the arrangement's source revision, which ties a confirmed shift index to
    // the list of shifts it was given for.
    VEKO_TRY_ASSIGN(auto confirmed, confirmed_shift_index(ctx, *person, date, resolved->source_revision));
    // Results stand in the same order as arrangement.shifts, because the choice comes back as
    // indexes into that list. The shifts are alternatives, so each is tried with the same punches
    // and only the neighbours' claims are withheld.
    std::vector<SegmentEvaluation> results;
    for (const auto& s : arrangement.shifts)
      results.push_back(evaluate(s, set_aside, overtime_window_end(shift_span({s}), placed_all, cutoff)));
    AutoChoice choice = choose_auto_shift(results, confirmed);
    for (int i : choice.started) candidates.push_back(i);
    if (choice.chosen) {
      copy = {arrangement.shifts[static_cast<std::size_t>(*choice.chosen)]};
    } else {
      // Without a choice no shift is evaluated, so expected, late and early minutes stay zero and
      // the day is carried by its flags.
      copy.clear();
      unresolved_auto = true;
      const auto all_end = overtime_window_end(shift_span(arrangement.shifts), placed_all, cutoff);
      std::int64_t latest_end = 0;
      // The latest moment at which one of the possible shifts could end, flex included. Ends of
      // 1080 with flex 30 and of 1200 with flex 0 give 1200; before then a lack of punches is no
      // reason for a flag.
      for (const auto& s : arrangement.shifts) latest_end = std::max(latest_end, s.segments.back().end + s.flex);
      for (const auto& p : punches) {
        // Punches claimed by a neighbour do not count as a sign of work here, nor do those more
        // than five minutes ahead of the current time.
        if (set_aside.contains(p.key) || p.minute > now + 5) continue;
        const bool inside = std::any_of(arrangement.shifts.begin(), arrangement.shifts.end(), [&](const Shift& s) {
          // INT64_MIN stands for "no overtime window", so the maximum falls back to the shift's
          // own end plus flex and window.
          const std::int64_t hi = std::max(s.segments.back().end + s.flex + s.window, all_end.value_or(INT64_MIN));
          return s.segments.front().start - s.window <= p.minute && p.minute <= hi;
        });
        if (p.from_correction || inside) auto_has_punches = true;
      }
      // Punches raise the flag at once, whereas their absence is flagged only when the last
      // possible end has passed. Full-day leave suppresses both, since no shift then has to be
      // recognised.
      if (!full_day_leave && (auto_has_punches || now >= latest_end))
        flags.push_back(auto_has_punches ? "自動判班待確認" : "應出勤但無法辨識班別");
    }
  }

  // Placed again because the shifts may now be fewer than in the arrangement. The end of the
  // window, the approved minutes and the rest-day pairing below use this placement.
  VEKO_TRY_ASSIGN(PlacedOvertime placed, place_overtime(ot_rows, shift_span(copy)));
  const auto ot_end = overtime_window_end(shift_span(copy), placed, cutoff);
  // A person without a group, or a group with a negative setting, has a quota of zero. A quota of
  // one or more therefore implies that a group is present, on which the after-hours block relies.
  const std::int64_t quota = group ? std::max<std::int64_t>(0, group->after_hours_minutes) : 0;
  const auto ah_end = copy.empty() ? std::nullopt : after_hours_window_end(quota, copy.back());
  std::optional<std::int64_t> extended;
  // Takes the later of the two window ends, with INT64_MIN in place of a missing one. If both are
  // missing the value stays empty and the shift keeps its ordinary limit.
  if (ot_end || ah_end) extended = std::max(ot_end.value_or(INT64_MIN), ah_end.value_or(INT64_MIN));

  // Each shift in order; a punch nearer to another shift of the day is not its.
  std::vector<ShiftRun> runs;
  // Starts with the neighbours' punches and grows with those each shift uses, so a punch used by
  // one shift is no longer offered to the next.
  std::set<std::string> taken = set_aside;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    std::set<std::string> excluded = taken;
    for (const auto& p : punches) {
      const auto mine = shift_distance({copy[i]}, p.minute, 0);
      for (std::size_t j = 0; j < copy.size(); ++j) {
        if (j == i) continue;
        const auto other = shift_distance({copy[j]}, p.minute, 0);
        // The nearer shift keeps the punch, and on a tie the earlier one does. At distances of 30
        // and 30 the second shift loses it; at 35 and 25 the first does.
        if (*other < *mine || (*other == *mine && j < i)) excluded.insert(p.key);
      }
    }
    // Only the last shift receives the extended limit, as overtime and after-hours time are taken
    // to follow the end of the day's work; for an earlier shift it could reach into the next one.
    runs.push_back({&copy[i], evaluate(copy[i], excluded, i + 1 == copy.size() ? extended : std::nullopt)});
    for (const auto& k : runs.back().result.used_keys) taken.insert(k);
    // The shift's name is put in front only when the day has several, so that an issue can be
    // traced to its shift.
    for (const auto& w : runs.back().result.day_issues)
      flags.push_back(copy.size() >= 2 ? fmt::format("{}：{}", copy[i].name, w) : w);
  }

  // The day's punch list.
  std::vector<const EvalPunch*> listed;
  // The list is drawn from the arrangement's shifts and not from the chosen ones, so an undecided
  // automatic day still shows its punches. It holds pointers into punches, which must not change
  // from here on.
  if (working(arrangement.day_type)) {
    for (const auto& p : punches) {
      const bool inside = std::any_of(arrangement.shifts.begin(), arrangement.shifts.end(), [&](const Shift& s) {
        // With a start of 540, an end of 1080, flex 30 and window 120, the list covers minutes 420
        // to 1230. An overtime or after-hours window that ends later extends it. Corrections are
        // listed wherever they lie.
        std::int64_t hi = s.segments.back().end + s.flex + s.window;
        if (ot_end) hi = std::max(hi, *ot_end);
        if (ah_end) hi = std::max(hi, *ah_end);
        return s.segments.front().start - s.window <= p.minute && p.minute <= hi;
      });
      if (p.from_correction || inside) listed.push_back(&p);
    }
  } else {
    // A day without work covers its own 24 hours, up to minute 1439. Overtime running past
    // midnight extends that to an hour after its end: an interval ending at 1500 admits punches up
    // to 1560.
    std::int64_t end = 1439;
    for (const auto& iv : placed.intervals) end = std::max(end, iv.end + 60);
    for (const auto& p : punches)
      if (p.from_correction || (!set_aside.contains(p.key) && p.minute >= 0 && p.minute <= end)) listed.push_back(&p);
  }

  std::optional<RestDayPairing> rest;
  // No shift is evaluated on such a day, so the pairing and the shift runs never both supply
  // totals.
  if (!working(arrangement.day_type)) {
    std::vector<EvalPunch> list;
    for (const auto* p : listed) list.push_back(*p);
    rest = pair_rest_day_punches(list, now, placed.approved);
    if (!listed.empty()) {
      if (arrangement.day_type == "unassigned") {
        flags.push_back("未排班有打卡");
      } else if (placed.approved_count == 0 || rest->approved_overlap_minutes == 0) {
        flags.push_back("休息日有打卡");
      }
    }
  }

  // Minutes and pairs.
  std::int64_t observed = 0, expected = 0, scheduled = 0, late = 0, early = 0, absent = 0, ot_observed = 0,
               ot_overlap = 0;
  std::optional<std::int64_t> first, last;
  std::vector<std::string> statuses;
  std::set<std::string> used;
  // The reasons for which shifts set punches aside, by punch key. emplace keeps the first, so when
  // two shifts set the same punch aside the earlier shift's reason is shown.
  std::map<std::string, std::string> exclusion;
  Json pairs = Json::array();
  for (const auto& run : runs) {
    const auto& r = run.result;
    expected += r.required_minutes;
    scheduled += r.scheduled_minutes;
    late += r.late_minutes;
    early += r.early_minutes;
    for (const auto& k : r.used_keys) used.insert(k);
    for (const auto& x : r.set_aside) exclusion.emplace(x.key, x.reason);
    for (const auto& s : r.segments) {
      observed += s.observed_minutes;
      statuses.push_back(s.status);
      // Only a segment without punches counts as absence, with its required minutes; late arrival
      // and early departure are totalled separately.
      if (s.status == "未打卡") absent += s.required_minutes;
      if (s.in) first = first ? std::min(*first, s.in->minute) : s.in->minute;
      if (s.out) {
        last = last ? std::max(*last, s.out->minute) : s.out->minute;
        // Counts the minutes from the segment's end to the clock-out, approved or not: an end of
        // 1080 and a clock-out at 1110 add 30. Leaving early adds nothing.
        ot_observed += std::max<std::int64_t>(0, s.out->minute - s.end);
      }
      // The overlap needs both punches, because it measures presence against the approved
      // intervals; a lone clock-out shows no span.
      if (s.in && s.out) ot_overlap += overlap_with({s.in->minute, s.out->minute}, placed.approved);
      // Summary rows leave here, after the totals and before the costly pair objects, so both
      // forms give the same figures.
      if (ctx.summary_rows) continue;
      Json expected_span = Json::object();
      put(expected_span, "start", s.start);
      put(expected_span, "end", s.end);
      Json pair = Json::object();
      put(pair, "shift_name", run.shift->name);
      put(pair, "segment", s.number);
      put(pair, "expected", std::move(expected_span));
      put(pair, "scheduled_minutes", s.scheduled_minutes);
      put(pair, "required_minutes", s.required_minutes);
      put(pair, "in_key", s.in ? Json(s.in->key) : Json(nullptr));
      put(pair, "out_key", s.out ? Json(s.out->key) : Json(nullptr));
      put(pair, "in_minute", s.in ? Json(s.in->minute) : Json(nullptr));
      put(pair, "out_minute", s.out ? Json(s.out->minute) : Json(nullptr));
      put(pair, "observed", s.observed_minutes);
      put(pair, "late", s.late_minutes);
      put(pair, "early", s.early_minutes);
      put(pair, "status", s.status);
      pairs.push_back(std::move(pair));
    }
  }
  if (rest) {
    // On a day without shifts the whole observed time is also observed overtime, so both totals
    // take the same value.
    observed = rest->observed_minutes;
    ot_observed = rest->observed_minutes;
    ot_overlap = rest->approved_overlap_minutes;
    first = rest->first;
    last = rest->last;
    used.insert(rest->used_keys.begin(), rest->used_keys.end());
  }
  if (unresolved_auto && full_day_leave) {
    for (std::size_t i = 0; i < arrangement.shifts.size(); ++i) {
      const std::int64_t m = shift_work_minutes(arrangement.shifts[i]);
      // Full-day leave on an undecided automatic day takes the shortest possible shift as
      // scheduled time: shifts of 480 and 600 minutes give 480. The first is assigned directly,
      // because a minimum against the initial zero would stay zero.
      scheduled = i == 0 ? m : std::min(scheduled, m);
    }
  }

  // After-hours quota.
  Json after_hours_extra = Json::object();
  std::int64_t after_hours_minutes = 0;
  // The quota is judged on the last shift of the day and needs an evaluated segment, whose
  // clock-out and status it reads.
  if (quota >= 1 && !runs.empty() && !runs.back().result.segments.empty()) {
    AfterHoursInputs in;
    in.quota = quota;
    in.required = group->after_hours_required;
    in.full_only = group->after_hours_full_only;
    in.last_shift = runs.back().shift;
    in.end_shift = runs.back().result.flex_offset;
    // Leave is taken over the day's chosen shifts together, not only the last one.
    for (const auto& slot : slots) {
      auto iv = leave_intervals(slot, copy);
      in.leave.insert(in.leave.end(), iv.begin(), iv.end());
    }
    VEKO_TRY_ASSIGN(in.exempt_tag, has_exempt_tag(ctx, user_no, date));
    VEKO_TRY_ASSIGN(in.exemption, has_exemption(ctx, user_no, date));
    const auto& last_pair = runs.back().result.segments.back();
    if (last_pair.out) in.last_out = last_pair.out->minute;
    in.last_status = last_pair.status;
    in.approved_overtime = placed.approved;
    in.now = now;
    AfterHoursResult ah = after_hours_quota(in);
    after_hours_minutes = ah.credited;
    after_hours_extra["after_hours_quota"] = quota;
    // A shortfall of zero is left out, so the member appears only when minutes are missing.
    if (ah.shortfall && *ah.shortfall >= 1) after_hours_extra["after_hours_short_minutes"] = *ah.shortfall;
    if (ah.flag) flags.push_back(*ah.flag);
    if (ah.exempt_by_request) after_hours_extra["after_hours_exempt"] = "request";
  } else if (quota >= 1) {
    // With no evaluated shift the quota is still reported, but no shortfall, credit or flag is
    // derived from it.
    after_hours_extra["after_hours_quota"] = quota;
  }

  VEKO_TRY_ASSIGN(std::int64_t corrections, pending_corrections(ctx, user_no, date));
  if (corrections >= 1) flags.push_back("補登待覆核");

  bool incomplete = false;
  // Device state is known only for the present moment, so it is applied only when the evaluated
  // date is the current local date. Groups that do not use punch cards are not concerned.
  if (working(arrangement.day_type) && local.date == day && (!group || group->punch_card)) {
    VEKO_TRY_ASSIGN(auto offline, offline_devices(ctx));
    std::set<std::string> shift_devices;
    for (const auto& s : copy) shift_devices.insert(s.devices.begin(), s.devices.end());
    for (const auto& key : *offline) {
      // An empty device list means no restriction, both for the group and for the shifts. An
      // offline device matters only if it passes both tests, so a fault at a device these shifts
      // do not use leaves the day complete.
      const bool group_counts = !group || group->device_keys.empty() ||
                                std::find(group->device_keys.begin(), group->device_keys.end(), key) !=
                                    group->device_keys.end();
      if (group_counts && (shift_devices.empty() || shift_devices.contains(key))) incomplete = true;
    }
    if (incomplete) flags.push_back("考勤卡機離線，打卡資料可能尚未收齊");
  }
  // An undecided automatic day has no evaluated shift to report punches during leave, so the flag
  // is raised here. Official trips do not trigger it, as punching is allowed during them.
  if (unresolved_auto && auto_has_punches &&
      std::any_of(slots.begin(), slots.end(),
                  [](const LeaveSlot& s) { return s.duration_kind == "full_day" && !s.official_trip; }) &&
      std::none_of(flags.begin(), flags.end(),
                   [](const std::string& f) { return f.find("請假區間有打卡") != std::string::npos; }))
    flags.push_back("請假區間有打卡");

  const std::string label = leave_label(slots);
  // Flags are complete at this point; one added later would show in the record without having
  // influenced the status. The members are filled by position, so their order has to match the
  // type.
  DayStatusInputs status_in{arrangement.day_type, statuses, !runs.empty(), expected, full_day_leave, !slots.empty(),
                            flags, label};

  VEKO_TRY_ASSIGN(auto calendar, attendance::calendar_entry_on(ctx, date));
  VEKO_TRY_ASSIGN(auto holiday, attendance::holiday_entry_on(ctx, date));

  Json punch_list = Json::array();
  const bool work_day = working(arrangement.day_type);
  for (const auto* p : listed) {
    Json exclusion_text = nullptr;
    // A punch used by one shift shows no exclusion, even if another shift of the day set it aside.
    if (work_day && !used.contains(p->key))
      if (auto it = exclusion.find(p->key); it != exclusion.end()) exclusion_text = it->second;
    Json entry = Json::object();
    put(entry, "key", p->key);
    // The date written is the punch's own: minute 1530 of the evaluated day falls on the following
    // date.
    put(entry, "date", write_date(minute_date(day, p->minute).value_or(day)));
    put(entry, "time", minute_text(p->minute));
    put(entry, "source", p->source);
    put(entry, "direction", p->direction);
    put(entry, "device", p->source_device);
    put(entry, "used", used.contains(p->key));
    put(entry, "exclusion", std::move(exclusion_text));
    punch_list.push_back(std::move(entry));
  }

  Json shift_json = nullptr;
  if (!runs.empty()) {
    std::string names;
    Json segments = Json::array(), rules = Json::array();
    for (const auto& run : runs) {
      names += (names.empty() ? "" : "＋") + run.shift->name;
      if (ctx.summary_rows) continue;
      for (const auto& seg : run.shift->segments)
        segments.push_back(fmt::format("{}-{}", minute_text(seg.start), minute_text(seg.end)));
      rules.push_back(shift_value(ctx, *run.shift));
    }
    // The end is that of the last segment as planned, without flex or overtime. An end of exactly
    // 1440 already counts as crossing midnight.
    const std::int64_t end = runs.back().shift->segments.back().end;
    shift_json = Json::object();
    put(shift_json, "name", std::move(names));
    put(shift_json, "start", minute_text(runs.front().shift->segments.front().start));
    put(shift_json, "end", minute_text(end));
    put(shift_json, "cross_midnight", end >= 1440);
    if (!ctx.summary_rows) {
      shift_json["segments"] = std::move(segments);
      shift_json["rules"] = std::move(rules);
    }
  }

  // A missing time is written as null, which keeps it distinct from minute 0, a real punch at
  // midnight.
  auto hhmm = [](const std::optional<std::int64_t>& m) { return m ? Json(minute_text(*m)) : Json(nullptr); };
  // The members up to the shift and punches are written for summary and full records alike, so a
  // reader can rely on them in both.
  Json record = Json::object();
  put(record, "engine", kDayRecordEngine);
  put(record, "date", date);
  put(record, "user_no", user_no);
  put(record, "person_id", *person);
  put(record, "name", name);
  put(record, "day_type", arrangement.day_type);
  put(record, "day_kind",
      day_kind(arrangement.day_type, calendar ? std::optional<std::string>(calendar->kind) : std::nullopt,
               holiday.has_value()));
  put(record, "source", source);
  put(record, "source_revision", resolved->source_revision);
  put(record, "status", day_status(status_in));
  put(record, "flags", flags);
  put(record, "first", hhmm(first));
  put(record, "last", hhmm(last));
  put(record, "observed_minutes", observed);
  put(record, "expected_minutes", expected);
  put(record, "scheduled_minutes", scheduled);
  put(record, "absent_minutes", absent);
  // Lateness and early departure are null instead of 0 when there is none, unlike the other minute
  // totals.
  put(record, "late_minutes", late >= 1 ? Json(late) : Json(nullptr));
  put(record, "early_minutes", early >= 1 ? Json(early) : Json(nullptr));
  put(record, "record_mode", "segment_window");
  // Counts the listed punches, including those that no shift used.
  put(record, "punch_count", listed.size());
  put(record, "pending_corrections", corrections);
  put(record, "schedule_warnings", Json::array());
  put(record, "segment_review", segment_review(flags));
  put(record, "needs_review", needs_review(flags));
  put(record, "data_incomplete", incomplete);
  put(record, "overtime_observed_minutes", ot_observed);
  put(record, "overtime_approved_minutes", merged_minutes(placed.approved));
  put(record, "overtime_approved_observed_overlap_minutes", ot_overlap);
  put(record, "overtime_pending", placed.pending);
  put(record, "overtime_approved", placed.approved_count);
  put(record, "leave_pending", 0);
  put(record, "leave_approved", slots.size());
  put(record, "leave_pending_units", 0);
  put(record, "leave_approved_units", 0);
  put(record, "leave_label", "");
  put(record, "after_hours_minutes", after_hours_minutes);
  record["shift"] = std::move(shift_json);
  record["punches"] = std::move(punch_list);
  if (!ctx.summary_rows) {
    // This is the arrangement after the employment check, so a day outside employment shows as
    // unassigned even where a plan exists.
    record["arrangement"] = arrangement_value(ctx, arrangement);
    record["pairs"] = std::move(pairs);
    record["candidates"] = std::move(candidates);
  }
  // Adds the quota members, which exist only for a quota of at least one. Unlike put, update
  // replaces a key that is already there, so these names must stay distinct from those above.
  record.update(after_hours_extra);
  return std::optional<Json>(std::move(record));
}

}  // namespace veko::attendance_workbench
