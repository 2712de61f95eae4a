/*
 * Brings day rows of two origins, the workbench engine and older shift data, to one set of minute
 * fields for the month snapshot. The leave summary is first indexed by person and date, and each
 * row then draws its leave from that index through RowContext. Leave units are replaced by whole
 * minutes, and a separate search finds any floating-point number left in a value.
 */
#include "attendance_close/close_rows.h"

#include <cmath>

#include <fmt/format.h>

#include "attendance_close/leave_summary.h"
#include "db/person_link.h"

namespace veko::attendance_close {
namespace {

using nlohmann::json;

// A number held as floating point, even 480.0, counts as absent here.
std::optional<std::int64_t> integer_of(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Works across midnight: 22:00 to 06:00 is 1320 to 360, a difference of -960, which wraps to 480.
// Equal times mean a full day of 1440, not 0.
std::int64_t span_minutes(std::int64_t from, std::int64_t to) {
  const std::int64_t d = ((to - from) % 1440 + 1440) % 1440;
  return d == 0 ? 1440 : d;
}

std::optional<std::int64_t> clock_of(const json& shift, const char* key) {
  auto it = shift.find(key);
  if (it == shift.end() || !it->is_string()) return std::nullopt;
  return parse_clock_minutes(it->get_ref<const std::string&>());
}

std::int64_t leave_code_minutes(const std::map<std::string, std::int64_t>* m, const char* code) {
  if (!m) return 0;
  auto it = m->find(code);
  return it == m->end() ? 0 : it->second;
}

Result<void> fill_person(db::Connection& conn, json& row, std::int64_t user_no, const RowContext& ctx) {
  auto it = row.find("person_id");
  if (it != row.end() && !it->is_null()) return {};
  // The cache also keeps the answer that no person was found, so such a user number is looked up
  // only once as well.
  auto cached = ctx.person_cache->find(user_no);
  if (cached == ctx.person_cache->end()) {
    VEKO_TRY_ASSIGN(auto id, db::person_id_for_user_no(conn, user_no));
    cached = ctx.person_cache->emplace(user_no, id).first;
  }
  row["person_id"] = cached->second ? json(*cached->second) : json(nullptr);
  return {};
}

void units_to_minutes(json& row, const char* units_key, const char* minutes_key, std::int64_t day) {
  double units = 0;
  if (auto it = row.find(units_key); it != row.end() && it->is_number()) units = it->get<double>();
  // The units must go, since they may be a fraction; 0.5 units of a 480-minute day become 240
  // minutes. A missing or non-numeric value gives 0.
  row.erase(units_key);
  row[minutes_key] = round_minutes(units * static_cast<double>(day));
}

}  // namespace

LeaveMap leave_map_of(const json& summary) {
  LeaveMap out;
  auto requests = summary.find("requests");
  if (requests == summary.end() || !requests->is_array()) return out;
  for (const auto& r : *requests) {
    auto user = r.find("user_no");
    auto type = r.find("leave_type");
    auto days = r.find("days");
    if (user == r.end() || !user->is_number_integer() || type == r.end() || !type->is_string() || days == r.end() ||
        !days->is_array())
      continue;
    for (const auto& d : *days) {
      auto date = d.find("work_date");
      if (date == d.end() || !date->is_string()) continue;
      auto m = d.find("minutes");
      // Minutes add up when several requests of one type fall on the same date. Estimated requests
      // carry an empty day list, so they add nothing to the map.
      out[{user->get<std::int64_t>(), date->get<std::string>()}][type->get<std::string>()] +=
          m != d.end() && m->is_number_integer() ? m->get<std::int64_t>() : 0;
    }
  }
  return out;
}

std::int64_t legacy_scheduled_minutes(const json& shift) {
  if (!shift.is_object()) return 0;
  // A non-empty segment list decides alone: 09:00-12:00 and 13:00-18:00 give 180 + 300 = 480.
  // Unreadable segments are skipped, and start and end are not consulted even if the total stays
  // 0.
  if (auto seg = shift.find("segments"); seg != shift.end() && seg->is_array() && !seg->empty()) {
    std::int64_t total = 0;
    for (const auto& s : *seg) {
      if (!s.is_string()) continue;
      const std::string& t = s.get_ref<const std::string&>();
      const auto dash = t.find('-');
      if (dash == std::string::npos) continue;
      auto a = parse_clock_minutes(std::string_view(t).substr(0, dash));
      auto b = parse_clock_minutes(std::string_view(t).substr(dash + 1));
      if (a && b) total += span_minutes(*a, *b);
    }
    return total;
  }
  auto start = clock_of(shift, "start"), end = clock_of(shift, "end");
  if (!start || !end) return 0;
  std::int64_t pause = 0;
  auto bs = clock_of(shift, "break_start"), be = clock_of(shift, "break_end");
  // Unlike span_minutes, equal break times mean no break, not a full day. A break from 23:30 to
  // 00:30 still counts as 60.
  if (bs && be) pause = ((*be - *bs) % 1440 + 1440) % 1440;
  return std::max<std::int64_t>(0, span_minutes(*start, *end) - pause);
}

// Both pointers in `ctx` must be set, although they default to null. A row without a user number,
// or with a negative one, is returned untouched, with its unit fields still in place.
Result<void> adjust_close_row(db::Connection& conn, json& row, const std::vector<std::string>& acked,
                              const RowContext& ctx) {
  auto user = integer_of(row, "user_no");
  if (!user || *user < 0) return {};
  VEKO_TRY(fill_person(conn, row, *user, ctx));
  units_to_minutes(row, "leave_pending_units", "leave_pending_minutes", ctx.day_minutes);
  units_to_minutes(row, "leave_approved_units", "leave_approved_minutes", ctx.day_minutes);
  auto engine = row.find("engine");
  const bool workbench = engine != row.end() && engine->is_string() && *engine == "workbench_v1";
  // Static so that the reference below stays valid; a null value is not an object and yields 0
  // scheduled minutes.
  static const json kNoShift;
  auto shift_it = row.find("shift");
  const json& shift = shift_it != row.end() ? *shift_it : kNoShift;
  // A workbench row falls back from its scheduled to its expected minutes, then to 0; other rows
  // are computed from their shift.
  const std::int64_t scheduled = workbench ? integer_of(row, "scheduled_minutes")
                                                 .value_or(integer_of(row, "expected_minutes").value_or(0))
                                           : legacy_scheduled_minutes(shift);
  const std::int64_t observed = integer_of(row, "observed_minutes").value_or(0);
  auto date = row.find("date");
  const std::string day = date != row.end() && date->is_string() ? date->get<std::string>() : "";
  auto leave_it = ctx.leave->find({*user, day});
  const auto* leave = leave_it == ctx.leave->end() ? nullptr : &leave_it->second;
  auto code = [&](const char* c) { return leave_code_minutes(leave, c); };
  const std::int64_t six =
      code("annual") + code("official") + code("sick") + code("menstrual") + code("personal") + code("other");
  // Leave is subtracted here for older rows only, while a workbench row's own expected minutes are
  // taken as given. With 480 scheduled and 240 of annual leave, an older row expects 240.
  const std::int64_t expected =
      workbench ? integer_of(row, "expected_minutes").value_or(0) : std::max<std::int64_t>(0, scheduled - six);
  row["scheduled_minutes"] = scheduled;
  row["is_scheduled_workday"] = scheduled > 0;
  // Work beyond the expected time is cut off: 540 observed against 480 expected gives 480, and a
  // day with nothing expected gives 0.
  row["actual_worked_minutes"] = expected > 0 ? std::min(observed, expected) : 0;
  row["paid_unworked_full_minutes"] = code("annual") + code("official");
  row["paid_unworked_half_minutes"] = code("sick") + code("menstrual");
  row["unpaid_leave_minutes"] = code("personal");
  row["other_leave_minutes"] = code("other");
  row["late_minutes"] = std::max<std::int64_t>(0, integer_of(row, "late_minutes").value_or(0));
  row["early_minutes"] = std::max<std::int64_t>(0, integer_of(row, "early_minutes").value_or(0));
  std::int64_t absent = 0;
  // A workbench row without an integer absence falls through to the status rule as well.
  if (auto a = integer_of(row, "absent_minutes"); workbench && a) {
    absent = std::max<std::int64_t>(0, *a);
  } else {
    auto status = row.find("status");
    const bool missing = status != row.end() && status->is_string() && (*status == "未打卡" || *status == "部分請假");
    // Leave reduces the absence: a partial leave day with 480 scheduled and 240 on leave has 240
    // absent. Leave longer than the schedule gives 0.
    if (missing && scheduled >= 1) absent = std::max<std::int64_t>(0, scheduled - six);
  }
  row["absent_minutes"] = absent;
  row["exception_acked"] = acked;
  return {};
}

namespace {

bool has_fraction(const json& value) {
  // The test is on the stored type, not the value, so 480.0 is reported too.
  if (value.is_number_float()) return true;
  if (value.is_structured())
    for (const json& v : value)
      if (has_fraction(v)) return true;
  return false;
}

std::optional<std::string> path_of_fraction(const json& value, const std::string& path) {
  // The search is depth first and returns at the first hit, so `path` describes exactly the way
  // down to that number.
  if (value.is_number_float()) return path;
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto hit = path_of_fraction(value[i], fmt::format("{}[{}]", path, i))) return hit;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)  // nlohmann::json keeps keys sorted
      if (auto hit = path_of_fraction(it.value(), fmt::format("{}.{}", path, it.key()))) return hit;
  }
  return std::nullopt;
}

}  // namespace

// Every close row passes here and almost none holds a fraction: the paths are
// only written once one is known to be there.
std::optional<std::string> json_path_label(const json& value, const std::string& path) {
  if (!has_fraction(value)) return std::nullopt;
  return path_of_fraction(value, path);
}

}  // namespace veko::attendance_close
