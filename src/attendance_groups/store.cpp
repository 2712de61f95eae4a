/*
 * Stores attendance groups and builds the settings page for them. The current state is one row per
 * group in attendance_groups, while attendance_group_history keeps the whole list as JSON per
 * effective date. A save reads the request leniently, validates it, writes a schedule plan version
 * if needed, writes the row, and then copies the stored row into the history from the effective
 * date onward. All of that sits in one transaction, and the page is rebuilt after the commit.
 * Plans and shifts are versioned rows in attendance_wb_versions, tied together by a family id.
 */
#include "attendance_groups/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include "attendance_groups/punch_overview.h"
#include "attendance_groups/resolution.h"
#include "auth/audit.h"
#include "clock/datetime.h"
#include "core/text_units.h"
#include "db/attendance_services.h"

namespace veko::attendance_groups {
namespace {

using attendance_workbench::Arrangement;
using attendance_workbench::Plan;
using attendance_workbench::Shift;




// A request value of the wrong JSON kind counts as absent.
class Request {
 public:
  // Keeps a reference; the request JSON must outlive this object.
  explicit Request(const OrderedJson& v) : v_(v) {}
  // A request that is not an object behaves like an empty one, so the readers below need no check
  // of their own.
  const OrderedJson* find(const char* key) const {
    if (!v_.is_object()) return nullptr;
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  // Text such as "30", fractions and numbers above INT64_MAX all give `def`; nothing is converted.
  std::int64_t integer(const char* key, std::int64_t def) const {
    const OrderedJson* v = find(key);
    if (!v) return def;
    if (v->is_number_unsigned())
      return v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v->get<std::uint64_t>()) : def;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return def;
  }
  std::optional<std::string> text(const char* key) const {
    const OrderedJson* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }
  // The default replaces only an absent or non-string value. A blank string is trimmed to "" and
  // stays that way, so a blank `schedule_mode` is rejected by build_plan and does not turn into
  // "fixed".
  std::string trimmed(const char* key, std::string_view def) const {
    auto t = text(key);
    return t ? std::string(trim_space(*t)) : std::string(def);
  }
  // Opposite leaning to only_true: here absent, null or 0 count as true, there 1 or "true" count
  // as false. Choose by which answer is right when the key is left out.
  bool unless_false(const char* key) const {
    const OrderedJson* v = find(key);
    return !(v && v->is_boolean() && !v->get<bool>());
  }
  bool only_true(const char* key) const {
    const OrderedJson* v = find(key);
    return v && v->is_boolean() && v->get<bool>();
  }
  std::vector<std::int64_t> ids(const char* key) const {
    const OrderedJson* v = find(key);
    return v ? read_id_list(*v) : std::vector<std::int64_t>{};
  }
  const OrderedJson* array(const char* key) const {
    const OrderedJson* v = find(key);
    return v && v->is_array() ? v : nullptr;
  }

 private:
  const OrderedJson& v_;
};

std::string ids_text(const std::vector<std::int64_t>& ids) { return dump_compact(OrderedJson(ids)); }

// group_of_row reads these columns by position, and archived_at sits at index 21 in the middle.
// Append new columns at the end; inserting one shifts each index after it.
constexpr std::string_view kGroupColumns =
    "id,name,sort_order,is_default,scope_mode,dept_ids_json,pos_ids_json,include_person_ids_json,"
    "exclude_person_ids_json,plan_family,plan_version_id,punch_card,punch_mobile,location_ids_json,device_keys_json,"
    "compliance_enabled,min_rest_minutes,min_rest_reason,max_consecutive_days,variable_hours,variable_start,"
    "archived_at,annual_rule,annual_start_month,outing_enabled,outing_week_cap_minutes,ot_cap_mode,ot_cap_minutes,"
    "ot_cap_action,after_hours_minutes,comp_expiry_months,comp_expiry_month,comp_on_expiry,after_hours_required,"
    "after_hours_full_only";

AttendanceGroup group_of_row(db::Statement& r) {
  AttendanceGroup g;
  g.id = r.int64(0);
  g.name = r.text(1);
  g.sort_order = r.int64(2);
  g.is_default = r.int64(3) != 0;
  g.scope_mode = r.text(4);
  g.dept_ids = parse_id_list_text(r.text(5));
  g.pos_ids = parse_id_list_text(r.text(6));
  g.include_person_ids = parse_id_list_text(r.text(7));
  g.exclude_person_ids = parse_id_list_text(r.text(8));
  g.plan_family = r.int64(9);
  g.plan_version_id = r.int64(10);
  g.punch_card = r.int64(11) != 0;
  g.punch_mobile = r.int64(12) != 0;
  g.location_ids = parse_id_list_text(r.text(13));
  g.device_keys = read_device_keys_text(r.text(14));
  g.compliance_enabled = r.int64(15) != 0;
  g.min_rest_minutes = r.int64(16);
  g.min_rest_reason = r.text(17);
  g.max_consecutive_days = r.int64(18);
  g.variable_hours = r.text(19);
  g.variable_start = r.text(20);
  g.archived_at = r.opt_text(21);
  g.annual_rule = r.text(22);
  // Clamped before narrowing to 32 bits: a stored 0 becomes 1 and 15 becomes 12.
  g.annual_start_month = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.int64(23), 1, 12));
  g.outing_enabled = r.int64(24) != 0;
  g.outing_week_cap_minutes = r.int64(25);
  g.ot_cap_mode = r.text(26);
  g.ot_cap_minutes = r.int64(27);
  g.ot_cap_action = r.text(28);
  g.after_hours_minutes = r.int64(29);
  g.comp_expiry_months = r.int64(30);
  g.comp_expiry_month = r.int64(31);
  g.comp_on_expiry = r.text(32);
  g.after_hours_required = r.int64(33) != 0;
  g.after_hours_full_only = r.int64(34) != 0;
  return g;
}

// Turns the schedule part of a request into a validated plan named after the group. Each mode
// fills the days in its own way; "free" has no branch and reaches validate_plan with none set.
Result<Plan> build_plan(db::Connection& conn, const Request& req, std::string_view group_name) {
  std::string mode = req.trimmed("schedule_mode", "fixed");
  // "auto" is accepted as another spelling of "smart"; only "smart" is stored as the plan's mode.
  if (mode == "auto") mode = "smart";
  if (mode != "fixed" && mode != "rotation" && mode != "free" && mode != "smart") return fail("班表制度無效");
  const std::string policy = req.trimmed("holiday_policy", "rest");
  if (policy != "rest" && policy != "follow") return fail("國定假日策略無效");
  Plan plan;
  plan.name = utf8_prefix(group_name, 40);
  plan.mode = mode;
  plan.holiday_policy = policy;
  plan.cycle_start = req.trimmed("cycle_start", "");
  if (mode == "smart") {
    const OrderedJson* ids = req.array("auto_shift_ids");
    if (!ids) return fail("自動判班請至少勾選 1 個候選班別");
    std::vector<std::int64_t> seen;
    std::vector<Shift> shifts;
    for (const auto& e : *ids) {
      // Entries that are not integers are passed over without an error.
      if (!e.is_number_integer()) continue;
      const auto id = e.get<std::int64_t>();
      // Duplicates are dropped before loading, so [5,5,8] gives two candidates and counts as two
      // against the limit of four.
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      VEKO_TRY_ASSIGN(Shift s, load_shift_version(conn, id));
      shifts.push_back(std::move(s));
    }
    if (shifts.empty() || shifts.size() > 4) return fail("自動判班請勾選 1～4 個候選班別");
    // A smart plan has seven days that all carry the same candidates.
    plan.days.assign(7, Arrangement{"auto", shifts, ""});
  } else if (mode == "rotation") {
    // A rotation needs a valid start date, from which the position in the cycle can be counted;
    // the other modes may leave it blank at this point.
    VEKO_TRY(attendance_workbench::validate_schedule_date(plan.cycle_start));
    const OrderedJson* days = req.array("rotation_days");
    // `rotation_days` wins over the general `days` key; the fixed mode does the same with
    // `week_days`.
    if (!days) days = req.array("days");
    if (!days) return fail("週期輪班請設定各天班別");
    if (days->empty() || days->size() > 62) return fail("輪班週期天數需為 1～62 天");
    for (const auto& d : *days) {
      VEKO_TRY_ASSIGN(Arrangement a, parse_plan_day(conn, d));
      plan.days.push_back(std::move(a));
    }
  } else if (mode == "fixed") {
    const OrderedJson* days = req.array("week_days");
    if (!days) days = req.array("days");
    // Exactly seven entries, Monday first. A missing array and one of the wrong length give the
    // same message.
    if (!days || days->size() != 7) return fail("固定週班表需完整設定週一至週日");
    for (const auto& d : *days) {
      VEKO_TRY_ASSIGN(Arrangement a, parse_plan_day(conn, d));
      plan.days.push_back(std::move(a));
    }
  }
  if (auto bad = attendance_workbench::validate_plan(plan)) return fail(*bad);
  return plan;
}

// Day types that carry no shift. parse_plan_day keeps the given name, so "holiday" is not folded
// into "rest".
constexpr std::string_view kRestTypes[] = {"rest", "rest_day", "regular_off", "unassigned", "holiday"};

bool is_rest_type(std::string_view t) { return std::find(std::begin(kRestTypes), std::end(kRestTypes), t) != std::end(kRestTypes); }

// The whole text must be a number: " 7 " gives 7 and "+12" gives 12, while "12a", an empty text or
// a value too large for 64 bits gives nothing. The plus sign is removed by hand because
// std::from_chars does not accept it.
std::optional<std::int64_t> integer_text(std::string_view s) {
  s = trim_space(s);
  std::int64_t v = 0;
  if (s.starts_with('+')) s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An absent department or position is written as a null id, while its name field still holds
// whatever label the caller passed.
OrderedJson member_object(std::int64_t person_id, std::int64_t user_no, const std::string& emp_id,
                          const std::string& name, std::optional<std::int64_t> dept_id, const std::string& dept,
                          std::optional<std::int64_t> pos_id, const std::string& pos, bool manual) {
  OrderedJson m = OrderedJson::object();
  m["person_id"] = person_id;
  m["user_no"] = user_no;
  m["emp_id"] = emp_id;
  m["name"] = name;
  m["department_id"] = dept_id ? OrderedJson(*dept_id) : OrderedJson(nullptr);
  m["department"] = dept;
  m["position_id"] = pos_id ? OrderedJson(*pos_id) : OrderedJson(nullptr);
  m["position"] = pos;
  m["manual"] = manual;
  return m;
}

}  // namespace

// Live groups only. The ORDER BY repeats sort_group_list's order, which matching depends on;
// change both together.
Result<GroupList> load_attendance_groups(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT {} FROM attendance_groups WHERE archived_at IS NULL "
                                                    "ORDER BY is_default ASC,sort_order ASC,id ASC",
                                                    kGroupColumns)));
  GroupList out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.push_back(group_of_row(r)); }));
  return out;
}

// Takes the newest history row dated on or before the day. No such row gives an empty list,
// whereas a row that cannot be read is an error, so broken settings are not mistaken for having
// none.
Result<GroupList> group_settings_on(db::Connection& conn, std::string_view date) {
  VEKO_TRY_ASSIGN(auto payload, conn.query_optional<std::string>("SELECT payload FROM attendance_group_history WHERE "
                                                                 "effective_from<=?1 ORDER BY effective_from DESC "
                                                                 "LIMIT 1",
                                                                 date));
  if (!payload) return GroupList{};
  auto list = parse_attendance_group(*payload);
  if (!list) return fail("考勤組歷史設定無法讀取：" + list.error().message);
  return list;
}

// The later of today and the floor, compared as text. On 2024-05-10 a floor of 2024-06-01 gives
// 2024-06-01, and a floor of 2024-04-01 gives 2024-05-10.
Result<std::string> default_group_effective_date(db::Connection& conn) {
  std::string today = today_text();
  VEKO_TRY_ASSIGN(auto floor, attendance_workbench::earliest_effective_date(conn));
  if (floor.min_effective_from && *floor.min_effective_from > today) return *floor.min_effective_from;
  return today;
}

// Applies one edit to the list in force on the date and to each later row. Every row holds a
// complete list, so without the second part the edit would vanish when the next row takes over.
// With rows for January 1 and July 1, an edit from March 1 adds a March row based on January's,
// rewrites July's and leaves January's alone. `change` runs once per list and must cope with the
// group being absent. Call it inside a transaction, as it writes several rows.
Result<void> carry_group_history(db::Connection& conn, std::string_view date,
                                 const std::function<void(GroupList&)>& change) {
  std::vector<std::pair<std::string, GroupList>> work;
  // Before the first history row this is an empty list, and the edit then starts the history. If a
  // row already exists for the date itself, its list is taken and the row is overwritten below.
  VEKO_TRY_ASSIGN(GroupList first, group_settings_on(conn, date));
  work.emplace_back(std::string(date), std::move(first));
  {
    std::vector<std::pair<std::string, std::string>> later;
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT effective_from,payload FROM attendance_group_history WHERE "
                                          "effective_from>?1 ORDER BY effective_from"));
    st.bind_all(date);
    VEKO_TRY(st.each_row([&](db::Statement& r) { later.emplace_back(r.text(0), r.text(1)); }));
    // All later rows are parsed before the first write, so an unreadable one stops the edit before
    // it has changed anything.
    for (auto& [d, payload] : later) {
      auto list = parse_attendance_group(payload);
      if (!list) return fail(fmt::format("考勤組歷史設定無法讀取（{}）：{}", d, list.error().message));
      work.emplace_back(d, std::move(*list));
    }
  }
  for (auto& [d, list] : work) {
    change(list);
    // The edit may have appended a group at the end or altered its sort keys, so the order is
    // restored before storing.
    sort_group_list(list);
    VEKO_TRY(conn.execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES(?1,?2) "
                          "ON CONFLICT(effective_from) DO UPDATE SET payload=excluded.payload,"
                          "updated_at=datetime('now','+8 hours')",
                          d, attendance_group_to_json(list)));
  }
  return {};
}

// The id may name a version or a family. An exact version id sorts first; failing that, the newest
// version of the family is taken.
Result<Shift> load_shift_version(db::Connection& conn, std::int64_t shift_id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT family,payload FROM attendance_wb_versions WHERE kind='shift' AND "
                                        "(id=?1 OR family=?1) ORDER BY (id=?1) DESC,id DESC LIMIT 1"));
  st.bind_all(shift_id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail("找不到指定的班別，請重新整理後再試");
  const std::int64_t family = st.int64(0);
  const std::string payload = st.text(1);
  VEKO_TRY_ASSIGN(Shift s, attendance_workbench::parse_shift(payload));
  // A payload without a family id, or with 0, takes the one from its row.
  if (s.family_id.value_or(0) == 0) s.family_id = family;
  return s;
}

// Accepts a day as text (a rest type or a number), as a plain shift id, or as an object. Null, a
// fraction or an array counts as a rest day, while unknown text or an unknown day type is an
// error.
Result<Arrangement> parse_plan_day(db::Connection& conn, const OrderedJson& value) {
  auto work_day = [&](std::int64_t id, std::string note) -> Result<Arrangement> {
    VEKO_TRY_ASSIGN(Shift s, load_shift_version(conn, id));
    return Arrangement{"work", {std::move(s)}, std::move(note)};
  };
  if (value.is_string()) {
    const std::string& t = value.get_ref<const std::string&>();
    if (is_rest_type(t)) return Arrangement{t, {}, ""};
    auto id = integer_text(t);
    if (!id) return fail("班表日別設定無效");
    return work_day(*id, "");
  }
  if (value.is_number_integer()) return work_day(value.get<std::int64_t>(), "");
  if (!value.is_object()) return Arrangement{"rest", {}, ""};
  // The contains test is required: operator[] on a const JSON object must not be used with a key
  // that is not there.
  const OrderedJson* type = value.contains("day_type") ? &value["day_type"] : nullptr;
  const std::string day_type = type && type->is_string() ? type->get<std::string>() : "rest";
  std::string note;
  if (auto n = value.find("note"); n != value.end() && n->is_string()) note = n->get<std::string>();
  // An integer `shift_id` is the short form and gives a "work" day with that one shift, even if
  // the type said "auto". Without it the object has to be a full arrangement and is validated as
  // such.
  if (day_type == "work" || day_type == "auto") {
    if (auto id = value.find("shift_id"); id != value.end() && id->is_number_integer())
      return work_day(id->get<std::int64_t>(), note);
    VEKO_TRY_ASSIGN(Arrangement a, attendance_workbench::parse_arrangement_value(value));
    if (auto bad = attendance_workbench::validate_arrangement(a)) return fail(*bad);
    return a;
  }
  if (is_rest_type(day_type)) return Arrangement{day_type, {}, note};
  return fail("班表日別設定無效");
}

// Starts a new family whose id is that of its first version. The row's own id is unknown until it
// is inserted, so family is 0 for a moment and then set; both statements belong in the caller's
// transaction. A further version of an existing family is inserted directly in
// save_attendance_group.
Result<std::int64_t> insert_plan_version(db::Connection& conn, const Plan& plan, std::int64_t actor) {
  VEKO_TRY(conn.execute("INSERT INTO attendance_wb_versions(family,kind,name,payload,created_by) VALUES(0,'plan',?1,?2,?3)",
                        plan.name, attendance_workbench::write_plan_json(plan), actor));
  const std::int64_t id = conn.last_insert_rowid();
  VEKO_TRY(conn.execute("UPDATE attendance_wb_versions SET family=?1 WHERE id=?1", id));
  return id;
}

// Builds the whole settings page as of today from the live group rows, not from the history. Each
// group carries its plan and members, and staff whom no group matches are listed separately.
Result<OrderedJson> list_attendance_groups(db::Connection& conn, std::optional<std::string> client_address) {
  VEKO_TRY_ASSIGN(GroupList groups, load_attendance_groups(conn));
  VEKO_TRY_ASSIGN(DepartmentSets sets, group_department_sets(conn, groups));
  const std::string today = today_text();

  struct Staff {
    std::int64_t person_id, user_no;
    std::string emp_id, name;
    std::optional<std::int64_t> dept_id, pos_id;
    std::string dept, pos;
  };
  std::vector<Staff> staff;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare(
                                 "SELECT p.id,p.user_no,COALESCE(u.emp_id,''),COALESCE(u.name,''),h.department_id,"
                                 "COALESCE(d.name,'未分部門'),h.position_id,COALESCE(ps.name,'未分職位') "
                                 "FROM person_identity p JOIN users u ON u.user_no=p.user_no "
                                 "LEFT JOIN hr_person_assignments h ON h.person_id=p.id "
                                 "LEFT JOIN hr_departments d ON d.id=h.department_id "
                                 "LEFT JOIN hr_positions ps ON ps.id=h.position_id "
                                 "WHERE p.retired_at IS NULL AND u.person_kind='staff' AND u.employment_status IN "
                                 "('active','leave_pending') ORDER BY u.name COLLATE NOCASE,p.user_no"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      staff.push_back(Staff{r.int64(0), r.int64(1), r.text(2), r.text(3), r.opt_int64(4), r.opt_int64(6), r.text(5),
                            r.text(7)});
    }));
  }
  VEKO_TRY_ASSIGN(auto placements, assignments_on_date(conn, today, std::nullopt));
  // People with a schedule assignment of their own that covers today; an empty end date means it
  // is still running.
  std::set<std::int64_t> manual;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT person_id FROM attendance_wb_assignments WHERE "
                                          "starts_on<=?1 AND (ends_on IS NULL OR ends_on>=?1)"));
    st.bind_all(today);
    VEKO_TRY(st.each_row([&](db::Statement& r) { manual.insert(r.int64(0)); }));
  }
  // MIN over no rows still returns one row holding NULL, hence the optional inside an optional,
  // which is unwrapped twice for `pending_from`.
  VEKO_TRY_ASSIGN(auto pending, conn.query_optional<std::optional<std::string>>(
                                    "SELECT MIN(effective_from) FROM attendance_group_history WHERE effective_from>?1",
                                    today));

  std::unordered_map<std::int64_t, OrderedJson> members;
  OrderedJson people = OrderedJson::array(), unassigned = OrderedJson::array();
  for (const auto& s : staff) {
    OrderedJson m = member_object(s.person_id, s.user_no, s.emp_id, s.name, s.dept_id, s.dept, s.pos_id, s.pos,
                                  manual.contains(s.person_id));
    // Copied here because the same object is moved into a group or the unassigned list below.
    people.push_back(m);
    auto it = placements.find(s.person_id);
    const Placement p = it == placements.end() ? Placement{} : it->second;
    // Matching uses the placement worked out for today, while the department and position shown in
    // the member object come straight from the current assignment row.
    const AttendanceGroup* g = match_attendance_group(groups, sets, s.person_id, p.department_id, p.position_id);
    if (g) {
      auto& list = members[g->id];
      // The first access through operator[] creates a JSON null, which is turned into an array
      // before members are added.
      if (list.is_null()) list = OrderedJson::array();
      list.push_back(std::move(m));
    } else {
      unassigned.push_back(std::move(m));
    }
  }

  std::unordered_map<std::int64_t, OrderedJson> plans;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,payload FROM attendance_wb_versions WHERE kind='plan'"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      const std::string payload = r.text(1);
      // A plan whose payload does not parse is left out, and its group then gets the placeholder
      // built below.
      if (auto v = parse_json_strict(payload)) plans[r.int64(0)] = std::move(*v);
    }));
  }

  OrderedJson group_objects = OrderedJson::array();
  for (const auto& g : groups) {
    OrderedJson plan;
    if (auto it = plans.find(g.plan_version_id); it != plans.end()) {
      plan = it->second;
    } else {
      plan = OrderedJson::object();
      plan["name"] = g.name;
      plan["mode"] = "fixed";
      plan["days"] = OrderedJson::array();
      plan["cycle_start"] = "";
      plan["holiday_policy"] = "rest";
    }
    // The mode exists only inside the plan payload, so it is lifted out of there, with "fixed" for
    // a plan that has no text mode.
    std::string mode = "fixed";
    if (plan.is_object())
      if (auto m = plan.find("mode"); m != plan.end() && m->is_string()) mode = m->get<std::string>();
    OrderedJson full = attendance_group_value(g);
    OrderedJson o = OrderedJson::object();
    // Copies the group's keys in order with a few changes: archived_at is dropped, the mode and
    // plan go in ahead of punch_card, and two after-hours flags are pulled forward. New fields of
    // attendance_group_value appear on the page without further work here.
    for (auto& [k, v] : full.items()) {
      if (k == "archived_at") continue;
      if (k == "punch_card") {
        o["schedule_mode"] = mode;
        o["plan"] = plan;
      }
      // after_hours_* come after after_hours_minutes on the page.
      if (k == "comp_expiry_months") {
        o["after_hours_required"] = g.after_hours_required;
        o["after_hours_full_only"] = g.after_hours_full_only;
      }
      // Already written ahead of comp_expiry_months, so they are skipped at their own place.
      if (k == "after_hours_required" || k == "after_hours_full_only") continue;
      o[k] = v;
    }
    // A group without members has no map entry and shows an empty array instead of null.
    OrderedJson list = members.contains(g.id) ? members[g.id] : OrderedJson::array();
    std::int64_t manual_count = 0;
    for (const auto& m : list) manual_count += m["manual"].get<bool>() ? 1 : 0;
    o["member_count"] = list.size();
    o["manual_count"] = manual_count;
    o["members"] = std::move(list);
    group_objects.push_back(std::move(o));
  }

  OrderedJson departments = OrderedJson::array(), positions = OrderedJson::array(), shifts = OrderedJson::array();
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name,parent_id,active FROM hr_departments ORDER BY active DESC,"
                                          "sort_order ASC,name COLLATE NOCASE"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      OrderedJson d = OrderedJson::object();
      d["id"] = r.int64(0);
      d["name"] = r.text(1);
      d["parent_id"] = r.is_null(2) ? OrderedJson(nullptr) : OrderedJson(r.int64(2));
      d["active"] = r.int64(3) != 0;
      departments.push_back(std::move(d));
    }));
  }
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name,active FROM hr_positions ORDER BY active DESC,name COLLATE NOCASE"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      OrderedJson p = OrderedJson::object();
      p["id"] = r.int64(0);
      p["name"] = r.text(1);
      p["active"] = r.int64(2) != 0;
      positions.push_back(std::move(p));
    }));
  }
  {
    // Lists one row per shift family, its newest version. The inner MAX ignores archiving, so when
    // the newest version is archived the family disappears and no older version takes its place.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT v.id,v.family,v.name,v.payload FROM attendance_wb_versions v WHERE "
                                          "v.kind='shift' AND v.archived_at IS NULL AND v.id=(SELECT MAX(x.id) FROM "
                                          "attendance_wb_versions x WHERE x.kind='shift' AND x.family=v.family) "
                                          "ORDER BY v.id"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      OrderedJson s = OrderedJson::object();
      s["id"] = r.int64(0);
      s["family"] = r.int64(1);
      s["name"] = r.text(2);
      auto data = parse_json_strict(r.text(3));
      // A shift with an unreadable payload stays in the list with null data.
      s["data"] = data ? std::move(*data) : OrderedJson(nullptr);
      shifts.push_back(std::move(s));
    }));
  }
  VEKO_TRY_ASSIGN(auto floor, attendance_workbench::earliest_effective_date(conn));
  VEKO_TRY_ASSIGN(std::string default_from, default_group_effective_date(conn));

  OrderedJson page = OrderedJson::object();
  page["ok"] = true;
  page["groups"] = std::move(group_objects);
  page["pending_from"] = pending && *pending ? OrderedJson(**pending) : OrderedJson(nullptr);
  page["min_effective_from"] = floor.min_effective_from ? OrderedJson(*floor.min_effective_from) : OrderedJson(nullptr);
  page["default_effective_from"] = default_from;
  // The count has to be taken before the next line moves the array away.
  page["unassigned_count"] = unassigned.size();
  page["unassigned_people"] = std::move(unassigned);
  page["departments"] = std::move(departments);
  page["positions"] = std::move(positions);
  page["people"] = std::move(people);
  page["shifts"] = std::move(shifts);
  // Only the named keys are taken over from the overview; anything else it holds stays off the
  // page.
  VEKO_TRY_ASSIGN(OrderedJson overview, punch_network_overview(conn, client_address));
  for (const char* key : {"locations", "devices", "mobile_punch_enabled", "host_net", "client_ip", "client_suggested"})
    page[key] = std::move(overview[key]);
  return page;
}

// Creates a group when `id` is absent or not positive, otherwise changes that one. Validation
// comes first; then the plan, the row, the history and the audit entry are written in that order,
// since each step needs ids or values from the one before. An error return before the commit
// leaves nothing committed. The result is the refreshed page with the saved id and a message.
Result<OrderedJson> save_attendance_group(db::Connection& conn, const OrderedJson& request, std::int64_t actor) {
  const Request req(request);
  const std::int64_t id_in = req.integer("id", 0);
  const bool change = id_in > 0;

  // The name check and the write must see the same table: two saves at once could
  // otherwise both pass the uniqueness test and store one name twice.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));

  // Trimmed before the length and uniqueness tests, so names differing only in outer spaces are
  // the same name.
  const std::string name = req.trimmed("name", "");
  const std::size_t n = utf8_chars(name);
  if (n < 1 || n > 40) return fail("考勤組名稱需為 1～40 個字");
  // NOCASE makes "Day" and "day" clash, though only for ASCII letters. A changed group is not
  // compared with itself, and names of archived groups are free again.
  VEKO_TRY_ASSIGN(bool taken, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_groups WHERE archived_at "
                                                     "IS NULL AND name=?1 COLLATE NOCASE AND (?2 IS NULL OR id<>?2))",
                                                     name, change ? std::optional<std::int64_t>(id_in) : std::nullopt));
  if (taken) return fail(fmt::format("考勤組名稱「{}」已存在，請使用不同名稱", name));

  bool is_default = false;
  std::int64_t plan_family = 0, plan_version_id = 0;
  if (change) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT is_default,plan_family,plan_version_id FROM attendance_groups WHERE "
                                          "id=?1 AND archived_at IS NULL"));
    st.bind_all(id_in);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("找不到要修改的考勤組");
    // Taken from the stored row and not the request, so a save can neither make a group the
    // default nor stop it from being so.
    is_default = st.int64(0) != 0;
    plan_family = st.int64(1);
    plan_version_id = st.int64(2);
  }

  AttendanceGroup g;
  g.id = id_in;
  g.name = name;
  g.is_default = is_default;
  // The default group takes everybody left over, so its department and position lists stay empty
  // whatever the request holds.
  if (is_default) {
    g.scope_mode = "all";
  } else {
    if (req.trimmed("scope_mode", "rules") == "all") return fail("只能有一個預設兜底考勤組");
    g.scope_mode = "rules";
    g.dept_ids = req.ids("dept_ids");
    g.pos_ids = req.ids("pos_ids");
  }
  g.include_person_ids = req.ids("include_person_ids");
  g.exclude_person_ids = req.ids("exclude_person_ids");
  // binary_search needs exclude_person_ids in ascending order, so this test depends on
  // read_id_list returning sorted ids.
  for (auto id : g.include_person_ids)
    if (std::binary_search(g.exclude_person_ids.begin(), g.exclude_person_ids.end(), id))
      return fail("同一位人員不可同時設為「額外加入」與「排除」");
  g.punch_card = req.unless_false("punch_card");
  g.punch_mobile = req.unless_false("punch_mobile");
  if (!g.punch_card && !g.punch_mobile) return fail("請至少允許一種打卡方式（現場卡機或手機網頁打卡）");
  g.location_ids = req.ids("location_ids");
  // Leaving the key out saves an empty list; the stored device keys are not carried over. The same
  // goes for the id lists above.
  if (const OrderedJson* keys = req.find("device_keys")) g.device_keys = normalise_device_keys(*keys);
  g.compliance_enabled = req.unless_false("compliance_enabled");

  g.min_rest_minutes = req.integer("min_rest_minutes", 660);
  g.max_consecutive_days = req.integer("max_consecutive_days", 6);
  g.variable_hours = req.trimmed("variable_hours", "none");
  g.variable_start = req.trimmed("variable_start", "");
  g.min_rest_reason = req.trimmed("min_rest_reason", "");
  if (g.min_rest_minutes < 0 || g.min_rest_minutes > 1440) return fail("輪班間隔需介於 0 至 24 小時");
  if (g.max_consecutive_days < 0 || g.max_consecutive_days > 31) return fail("連續上班提醒需介於 0 至 31 天");
  if (g.variable_hours != "none" && g.variable_hours != "2w" && g.variable_hours != "4w" && g.variable_hours != "8w")
    return fail("變形工時類型無效");

  g.annual_rule = req.trimmed("annual_rule", "");
  if (!g.annual_rule.empty() && g.annual_rule != "civil" && g.annual_rule != "none") return fail("特休規則無效");
  // The start month matters only under the "civil" rule; otherwise the request's value is ignored
  // and 1 is stored, so it cannot fail the range test.
  const std::int64_t start_month = g.annual_rule == "civil" ? req.integer("annual_start_month", 1) : 1;
  if (start_month < 1 || start_month > 12) return fail("特休年度起始月需介於 1 至 12 月");
  g.annual_start_month = static_cast<std::int32_t>(start_month);

  g.outing_enabled = req.only_true("outing_enabled");
  g.outing_week_cap_minutes = req.integer("outing_week_cap_minutes", 120);
  if (g.outing_week_cap_minutes < 0 || g.outing_week_cap_minutes > 2400) return fail("外出每週上限需介於 0 至 2400 分鐘");

  g.ot_cap_mode = req.trimmed("ot_cap_mode", "");
  // Without a cap mode the minutes are reset to 0, and a leftover figure from the form is neither
  // stored nor checked.
  g.ot_cap_minutes = g.ot_cap_mode.empty() ? 0 : req.integer("ot_cap_minutes", 0);
  // Only the exact text "block" blocks; an unknown or missing action becomes "warn" without an
  // error. comp_on_expiry below works the same way with "void" and "pay".
  g.ot_cap_action = req.text("ot_cap_action").value_or("") == "block" ? "block" : "warn";
  // The limits depend on the mode: 60 to 24000 minutes is 1 to 400 hours a month, and 10 to 720
  // minutes applies to a single workday.
  if (g.ot_cap_mode == "monthly") {
    if (g.ot_cap_minutes < 60 || g.ot_cap_minutes > 24000) return fail("每月加班上限需介於 1 至 400 小時");
  } else if (g.ot_cap_mode == "per_workday") {
    if (g.ot_cap_minutes < 10 || g.ot_cap_minutes > 720) return fail("每個上班日加班上限需介於 10 至 720 分鐘");
  } else if (!g.ot_cap_mode.empty()) {
    return fail("加班上限方式無效");
  }

  g.after_hours_minutes = req.integer("after_hours_minutes", 0);
  if (g.after_hours_minutes < 0 || g.after_hours_minutes > 240) return fail("下班後延時分鐘需介於 0 至 240");
  // Both flags mean something only with after-hours time set, so 0 minutes clears them even if the
  // request sends true.
  g.after_hours_required = g.after_hours_minutes != 0 && req.only_true("after_hours_required");
  g.after_hours_full_only = g.after_hours_minutes != 0 && req.only_true("after_hours_full_only");
  g.comp_expiry_months = req.integer("comp_expiry_months", 12);
  g.comp_expiry_month = req.integer("comp_expiry_month", 0);
  g.comp_on_expiry = req.text("comp_on_expiry").value_or("") == "void" ? "void" : "pay";
  if (g.comp_expiry_months < 1 || g.comp_expiry_months > 36) return fail("補休效期需介於 1 至 36 個月");
  if (g.comp_expiry_month < 0 || g.comp_expiry_month > 12) return fail("補休年度底月份無效");
  // Letting leave lapse unpaid is possible only with the compliance check switched off; the pair
  // is refused and not corrected.
  if (g.comp_on_expiry == "void" && g.compliance_enabled)
    return fail("勞基法第 32-1 條規定屆期未休要發工資；要作廢請先關閉這個考勤組的合規檢查");

  if (g.compliance_enabled) {
    if (g.variable_hours != "none" && !attendance_workbench::validate_schedule_date(g.variable_start))
      return fail("採用變形工時時請填寫週期起算日");
    // 660 minutes is 11 hours. A rest of 600 with a two-character reason fails, and 660 passes
    // with none.
    if (g.min_rest_minutes < 660 && utf8_chars(g.min_rest_reason) < 3)
      return fail("輪班間隔低於 11 小時時，請填寫法定例外原因（至少 3 個字）");
    if (utf8_chars(g.min_rest_reason) > 200) return fail("輪班間隔例外原因最多 200 個字");
  } else if (g.variable_hours == "none") {
    g.variable_start.clear();
  }
  // Runs after the checks above: at 11 hours or more there is no exception to explain, so an old
  // reason is dropped.
  if (g.min_rest_minutes >= 660) g.min_rest_reason.clear();

  // Honoured only for an existing group that has a plan. Otherwise the request must carry a full
  // schedule, as build_plan then runs and can fail.
  const bool keep_plan = change && plan_family > 0 && req.only_true("keep_plan");
  std::optional<Plan> plan;
  if (!keep_plan) {
    VEKO_TRY_ASSIGN(Plan built, build_plan(conn, req, name));
    plan = std::move(built);
  }

  // Serves as the default and as the upper limit. If it is 2024-05-10, then 2024-05-11 is refused,
  // and an earlier date is allowed when it passes the check below.
  VEKO_TRY_ASSIGN(const std::string default_from, default_group_effective_date(conn));
  std::string effective(trim_space(req.text("effective_from").value_or("")));
  if (effective.empty()) {
    effective = default_from;
  } else {
    VEKO_TRY(attendance_workbench::check_effective_after_close(conn, effective));
    if (effective > default_from) return fail(fmt::format("考勤組生效日不可晚於 {}", default_from));
  }

  {
    std::set<std::int64_t> live;
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id FROM attendance_locations WHERE archived_at IS NULL"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { live.insert(r.int64(0)); }));
    // Ids of archived or unknown locations are removed without an error, so a form opened before a
    // location was archived can still be saved.
    std::erase_if(g.location_ids, [&](std::int64_t id) { return !live.contains(id); });
  }

  if (plan) {
    // Looks for another group, archived ones included, that uses the same plan family. Adding a
    // version to a shared family would touch that group's schedule as well, so a shared plan is
    // split off into a new family.
    bool shared = false;
    if (plan_family >= 1) {
      VEKO_TRY_ASSIGN(shared, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_groups WHERE "
                                                     "plan_family=?1 AND id<>COALESCE(?2,0))",
                                                     plan_family,
                                                     change ? std::optional<std::int64_t>(id_in) : std::nullopt));
    }
    if (plan_family < 1 || shared) {
      VEKO_TRY_ASSIGN(std::int64_t first, insert_plan_version(conn, *plan, actor));
      // In a new family the first version's id is also the family id.
      plan_family = plan_version_id = first;
    } else {
      // Adds a version and leaves older ones in place, so dated lists that name an earlier
      // plan_version_id still find it.
      VEKO_TRY(conn.execute("INSERT INTO attendance_wb_versions(family,kind,name,payload,created_by) "
                            "VALUES(?1,'plan',?2,?3,?4)",
                            plan_family, plan->name, attendance_workbench::write_plan_json(*plan), actor));
      plan_version_id = conn.last_insert_rowid();
    }
  }
  g.plan_family = plan_family;
  g.plan_version_id = plan_version_id;

  const std::string dept = ids_text(g.dept_ids), pos = ids_text(g.pos_ids), inc = ids_text(g.include_person_ids),
                    exc = ids_text(g.exclude_person_ids), loc = ids_text(g.location_ids),
                    keys = dump_compact(OrderedJson(g.device_keys));
  std::int64_t id = id_in;
  if (change) {
    // sort_order and is_default are left out on purpose of this statement's column list, so a save
    // keeps the group's place and role.
    VEKO_TRY(conn.execute(
        "UPDATE attendance_groups SET name=?1,scope_mode=?2,dept_ids_json=?3,pos_ids_json=?4,"
        "include_person_ids_json=?5,exclude_person_ids_json=?6,plan_family=?7,plan_version_id=?8,punch_card=?9,"
        "punch_mobile=?10,location_ids_json=?11,device_keys_json=?12,compliance_enabled=?13,min_rest_minutes=?14,"
        "min_rest_reason=?15,max_consecutive_days=?16,variable_hours=?17,variable_start=?18,"
        "updated_at=datetime('now','+8 hours') WHERE id=?19",
        g.name, g.scope_mode, dept, pos, inc, exc, g.plan_family, g.plan_version_id, g.punch_card, g.punch_mobile, loc,
        keys, g.compliance_enabled, g.min_rest_minutes, g.min_rest_reason, g.max_consecutive_days, g.variable_hours,
        g.variable_start, id));
  } else {
    // A new group goes after the last live ordinary group: orders 0, 1 and 4 give 5, and the first
    // group gets 0.
    VEKO_TRY_ASSIGN(std::int64_t sort, conn.query_value<std::int64_t>("SELECT COALESCE(MAX(sort_order)+1,0) FROM "
                                                                     "attendance_groups WHERE is_default=0 AND "
                                                                     "archived_at IS NULL"));
    VEKO_TRY(conn.execute(
        "INSERT INTO attendance_groups(name,sort_order,is_default,scope_mode,dept_ids_json,pos_ids_json,"
        "include_person_ids_json,exclude_person_ids_json,plan_family,plan_version_id,punch_card,punch_mobile,"
        "location_ids_json,device_keys_json,compliance_enabled,min_rest_minutes,min_rest_reason,max_consecutive_days,"
        "variable_hours,variable_start) VALUES(?1,?2,0,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)",
        g.name, sort, g.scope_mode, dept, pos, inc, exc, g.plan_family, g.plan_version_id, g.punch_card,
        g.punch_mobile, loc, keys, g.compliance_enabled, g.min_rest_minutes, g.min_rest_reason,
        g.max_consecutive_days, g.variable_hours, g.variable_start));
    id = conn.last_insert_rowid();
  }
  // Shared by both branches, hence after the insert has supplied the id. The values are bound by
  // number, and ?3 is the id, although it stands last in the text.
  VEKO_TRY(conn.execute("UPDATE attendance_groups SET annual_rule=?1,annual_start_month=?2,outing_enabled=?4,"
                        "outing_week_cap_minutes=?5,ot_cap_mode=?6,ot_cap_minutes=?7,ot_cap_action=?8,"
                        "after_hours_minutes=?9,comp_expiry_months=?10,comp_expiry_month=?11,comp_on_expiry=?12,"
                        "after_hours_required=?13,after_hours_full_only=?14 WHERE id=?3",
                        g.annual_rule, static_cast<std::int64_t>(g.annual_start_month), id, g.outing_enabled,
                        g.outing_week_cap_minutes, g.ot_cap_mode, g.ot_cap_minutes, g.ot_cap_action,
                        g.after_hours_minutes, g.comp_expiry_months, g.comp_expiry_month, g.comp_on_expiry,
                        g.after_hours_required, g.after_hours_full_only));

  // Read back from the table so that the history gets what was stored, including the sort_order
  // that `g` does not have.
  VEKO_TRY_ASSIGN(GroupList current, load_attendance_groups(conn));
  auto saved = std::find_if(current.begin(), current.end(), [&](const AttendanceGroup& x) { return x.id == id; });
  if (saved == current.end()) return fail("考勤組儲存失敗");
  const AttendanceGroup record = *saved;

  VEKO_TRY(carry_group_history(conn, effective, [&](GroupList& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const AttendanceGroup& x) { return x.id == id; });
    AttendanceGroup copy = record;
    if (it != list.end()) {
      // When the plan is kept, each dated list holds on to its own plan version. Otherwise saving
      // a rule from an earlier date would also put the latest schedule in force from that date.
      if (keep_plan) copy.plan_version_id = it->plan_version_id;
      *it = std::move(copy);
    } else {
      // The group is missing from lists dated before it was created; it is appended here, and
      // carry_group_history sorts the list afterwards.
      list.push_back(std::move(copy));
    }
  }));

  // Part of the same transaction as the save, so the counter moves only if the change is stored.
  // If the settings row does not exist, nothing is updated.
  VEKO_TRY(conn.execute("UPDATE app_settings SET value=CAST(value AS INTEGER)+1 WHERE key='attendance_workbench_revision'"));
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_group_save", fmt::format("id={};name={};from={}", id, name, effective),
                             "saved"));
  VEKO_TRY(db::sync_mobile_punch_enabled(conn));
  // The page is built after this point, so an error from there on reaches the caller although the
  // group has been saved.
  VEKO_TRY(tx.commit());

  VEKO_TRY_ASSIGN(OrderedJson page, list_attendance_groups(conn, std::nullopt));
  page["saved_id"] = id;
  page["msg"] = fmt::format("已儲存考勤組「{}」，{} 起生效", name, effective);
  return page;
}

}  // namespace veko::attendance_groups
