// check_schedule_compliance: who is checked under which settings, and the
// person's days of the window from the drafts or the workbench context.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "attendance_compliance/schedule_check.h"
#include "attendance_workbench/day_arrangement.h"
#include "clock/datetime_text.h"

namespace veko::attendance_compliance {
namespace {

using attendance_workbench::Arrangement;

// Null, text of another length than ten characters and text that is no date all give none, which
// the employment check takes as no limit on that side.
std::optional<NaiveDate> bound_of(const std::optional<std::string>& text) {
  if (!text || text->size() != 10) return std::nullopt;
  return parse_ymd(*text);
}

// Text of nothing but blanks becomes empty: the first erase removes everything, and in the second
// npos + 1 wraps to 0, which is valid on an empty string.
std::string trimmed(std::string t) {
  t.erase(0, t.find_first_not_of(" \t\r\n"));
  t.erase(t.find_last_not_of(" \t\r\n") + 1);
  return t;
}

// The settings a person is checked under, or none when the person gets no reminders.
Result<std::optional<LabourRuleSettings>> settings_for(db::Connection& conn, const LabourRuleSettings& global,
                                                       const ComplianceScope& scope,
                                                       const PersonComplianceContext& person) {
  // A group decides alone: its switch and its own values apply, and the company scope is not
  // consulted even when it would include or exclude the person.
  if (person.group) {
    const auto& g = *person.group;
    if (!g.compliance_enabled) return std::optional<LabourRuleSettings>{};
    LabourRuleSettings s{g.variable_hours, g.min_rest_minutes, g.max_consecutive_days, trimmed(g.variable_start)};
    // Multi-week periods are counted from this date, so an unusable one is replaced by the same
    // default that variable_anchor uses.
    if (!bound_of(s.variable_start)) s.variable_start = "2026-01-05";
    return std::optional(s);
  }
  bool checked = false;
  // With the position already known, the scope is decided without the connection; otherwise it is
  // looked up.
  if (person.position) {
    checked = scope_includes_person(scope, person.person_id, *person.position);
  } else {
    VEKO_TRY_ASSIGN(checked, person_in_compliance_scope(conn, scope, person.person_id));
  }
  return checked ? std::optional(global) : std::nullopt;
}

// The day comes from one of three places: a draft that stands for itself, the plan when the draft
// says "inherit": true, or the arrangement in the context when there is no draft or drafts are
// off.
Result<std::optional<Arrangement>> day_of(attendance_workbench::EvalContext& ctx, const ScheduleDrafts& drafts,
                                          std::int64_t person_id, const std::string& date, bool include_drafts) {
  std::optional<attendance_workbench::ResolvedDay> resolved;
  auto draft = include_drafts ? drafts.find({person_id, date}) : drafts.end();
  if (draft != drafts.end()) {
    const auto value = nlohmann::json::parse(draft->second, nullptr, false);
    const auto inherit = value.is_object() ? value.find("inherit") : value.end();
    // Only a JSON true inherits. Anything else, text that is not an object included, goes to
    // parse_arrangement, and an error there ends the whole check.
    if (!value.is_object() || inherit == value.end() || *inherit != true) {
      VEKO_TRY_ASSIGN(auto a, attendance_workbench::parse_arrangement(draft->second));
      return std::optional(std::move(a));
    }
    VEKO_TRY_ASSIGN(resolved, attendance_workbench::resolve_plan_day(ctx, person_id, date));
  } else {
    VEKO_TRY_ASSIGN(resolved, attendance_workbench::day_arrangement_for(ctx, person_id, date));
  }
  if (!resolved) return std::optional<Arrangement>{};
  return std::optional(std::move(resolved->arrangement));
}

}  // namespace

Result<std::vector<ComplianceWarning>> check_schedule_compliance(db::Connection& conn,
                                                                 attendance_workbench::EvalContext& ctx,
                                                                 const ScheduleDrafts& drafts,
                                                                 const LabourRuleSettings& settings,
                                                                 const ComplianceScope& scope,
                                                                 const PersonComplianceContext& person,
                                                                 NaiveDate first, NaiveDate last, bool include_drafts) {
  VEKO_TRY_ASSIGN(auto in_force, settings_for(conn, settings, scope, person));
  if (!in_force) return std::vector<ComplianceWarning>{};
  auto employment = person.employment;
  // Callers may pass the employment dates in and save this query. A user without a row gets two
  // empty dates and so no limits.
  if (!employment) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT employment_start,employment_end FROM users WHERE user_no=?1"));
    st.bind_all(static_cast<std::int64_t>(person.user_no));
    VEKO_TRY_ASSIGN(bool row, st.step());
    employment.emplace();
    if (row) *employment = {st.opt_text(0), st.opt_text(1)};
  }
  const auto hired = bound_of(employment->first), left = bound_of(employment->second);
  // The window is wider than first to last, because runs, weeks and periods need the neighbouring
  // days.
  const auto [from, to] = compliance_window(*in_force, first, last);
  std::vector<std::optional<Arrangement>> days;
  // Each day adds exactly one entry, since compliance_warnings finds a day by its distance from
  // `from`. Days outside employment are therefore added empty: with a window from 1 March and a
  // start on 3 March, entries 0 and 1 are empty and entry 2 is the 3rd.
  for (std::int64_t n = from.days; n <= to.days; ++n) {
    const NaiveDate d = date_from_days(n).value_or(from);
    if ((hired && d < *hired) || (left && d > *left)) {
      days.emplace_back();
      continue;
    }
    VEKO_TRY_ASSIGN(auto day, day_of(ctx, drafts, person.person_id, write_date(d), include_drafts));
    days.push_back(std::move(day));
  }
  return compliance_warnings(*in_force, from, days, first, last);
}

}  // namespace veko::attendance_compliance
