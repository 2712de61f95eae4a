/*
 * Gathers settings, the compliance scope and two pick lists into one flat JSON object. Small
 * readers turn stored text into a number, a switch or null, and each decides what a missing or
 * unreadable value becomes, so bad text in these settings costs one member and not the document. A
 * database error passes up through VEKO_TRY_ASSIGN and drops the whole object. The private members
 * keep their keys for a caller who may not see them, so the shape of the document stays the same.
 */
#include "attendance_compliance/policy_document.h"

#include <cmath>

#include "attendance_compliance/scope.h"
#include "attendance_groups/punch_locations.h"
#include "attendance_requests/annual_rules.h"
#include "auth/sign_in.h"
#include "db/request_workflows.h"
#include "db/settings.h"

namespace veko::attendance_compliance {
namespace {

using nlohmann::json;

Result<std::string> text_or(db::Connection& conn, const char* key, const char* fallback) {
  return stored_or(conn, key, fallback);
}

// The fallback is applied after parsing, so it covers stored text that read_signed can't read as
// well as a missing value.
Result<std::int64_t> integer_or(db::Connection& conn, const char* key, std::int64_t fallback) {
  VEKO_TRY_ASSIGN(auto v, stored_or(conn, key, ""));
  return read_signed(v).value_or(fallback);
}

// Missing or bad text becomes null and not 0, since 0 is a real coordinate.
Result<json> decimal_or_null(db::Connection& conn, const char* key) {
  VEKO_TRY_ASSIGN(auto v, stored_or(conn, key, ""));
  if (v.empty()) return json(nullptr);
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  // The number must take up the whole text: "25.03x" stops before the x and gives null. strtod
  // also accepts "inf" and "nan", which JSON can't express, so they give null too.
  if (end != v.c_str() + v.size() || !std::isfinite(d)) return json(nullptr);
  return json(d);
}

// A setting that was never stored equals no text, not even the empty one.
Result<bool> setting_equals(db::Connection& conn, const char* key, std::string_view text) {
  auto v = db::read_setting(conn, key);
  if (!v) return std::unexpected(v.error());
  return v->has_value() && std::string_view(**v) == text;
}

// On by default: only a stored "0" switches it off, while a missing or any other value leaves it
// on. The mobile punch below works the other way round and needs an exact "1".
Result<bool> switch_on(db::Connection& conn, const char* key) {
  VEKO_TRY_ASSIGN(bool off, setting_equals(conn, key, "0"));
  return !off;
}

// The lists below use this to come back empty where a table doesn't exist, instead of failing the
// document when their query is prepared.
Result<bool> table_exists(db::Connection& conn, const char* name) {
  VEKO_TRY_ASSIGN(auto v, conn.query_value<std::int64_t>(
                              "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", name));
  return v != 0;
}

// Inactive positions are listed too, after the active ones and marked, so an id still held in the
// scope can be shown with its name.
Result<json> positions(db::Connection& conn) {
  json out = json::array();
  VEKO_TRY_ASSIGN(bool exists, table_exists(conn, "hr_positions"));
  if (!exists) return out;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name,active FROM hr_positions ORDER BY active DESC,name COLLATE NOCASE"));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out.push_back(json{{"id", r.int64(0)}, {"name", r.text(1)}, {"active", r.int64(2) != 0}});
  }));
  return out;
}

Result<json> people(db::Connection& conn) {
  json out = json::array();
  // The query below names all five tables, so a single missing one gives an empty list.
  for (const char* t : {"person_identity", "users", "hr_person_assignments", "hr_departments", "hr_positions"}) {
    VEKO_TRY_ASSIGN(bool exists, table_exists(conn, t));
    if (!exists) return out;
  }
  // The left joins keep people without an assignment, department or position, with "" in those
  // fields. Retired identities, users who are not staff and other employment states are left out.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT p.id,u.user_no,COALESCE(u.emp_id,''),COALESCE(u.name,''),COALESCE(d.name,''),"
                               "COALESCE(ps.name,'') FROM person_identity p JOIN users u ON u.user_no=p.user_no "
                               "LEFT JOIN hr_person_assignments a ON a.person_id=p.id LEFT JOIN hr_departments d ON "
                               "d.id=a.department_id LEFT JOIN hr_positions ps ON ps.id=a.position_id WHERE "
                               "p.retired_at IS NULL AND u.person_kind='staff' AND u.employment_status IN "
                               "('active','leave_pending') ORDER BY u.name COLLATE NOCASE, u.user_no"));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out.push_back(json{{"person_id", r.int64(0)}, {"user_no", r.int64(1)}, {"emp_id", r.text(2)},
                       {"name", r.text(3)},       {"department", r.text(4)}, {"position", r.text(5)}});
  }));
  return out;
}

}  // namespace

// nlohmann::json sorts object keys, so the order of the assignments below has no effect on the
// output.
Result<nlohmann::json> attendance_policy_json(db::Connection& conn, bool may_see_private) {
  json o = json::object();
  o["ok"] = true;
  // The fallbacks here are minutes and days: 480 minutes are 8 hours and 660 are 11 hours.
  VEKO_TRY_ASSIGN(o["cutoff"], text_or(conn, "attendance_day_cutoff", "03:59"));
  VEKO_TRY_ASSIGN(o["leave_day_minutes"], integer_or(conn, "attendance_leave_day_minutes", 480));
  VEKO_TRY_ASSIGN(o["warning_min_rest_minutes"], integer_or(conn, "attendance_warning_min_rest_minutes", 660));
  VEKO_TRY_ASSIGN(o["warning_max_consecutive_days"], integer_or(conn, "attendance_warning_max_consecutive_days", 6));
  VEKO_TRY_ASSIGN(o["mobile_punch_enabled"], setting_equals(conn, "attendance_mobile_punch_enabled", "1"));
  VEKO_TRY_ASSIGN(o["gps_lat"], decimal_or_null(conn, "attendance_gps_lat"));
  VEKO_TRY_ASSIGN(o["gps_lng"], decimal_or_null(conn, "attendance_gps_lng"));
  VEKO_TRY_ASSIGN(o["gps_radius_m"], integer_or(conn, "attendance_gps_radius_m", 200));
  // Both are read whatever the caller may see, and blanked only afterwards, so a database error
  // shows up the same for everyone.
  VEKO_TRY_ASSIGN(auto last_error, text_or(conn, "attendance_notify_last_error", ""));
  VEKO_TRY_ASSIGN(auto url, text_or(conn, "attendance_notify_webhook_url", ""));
  o["notify_last_error"] = may_see_private ? last_error : "";
  o["notify_webhook_url"] = may_see_private ? url : "";
  VEKO_TRY_ASSIGN(o["notify_on_submit"], switch_on(conn, "attendance_notify_on_submit"));
  VEKO_TRY_ASSIGN(o["notify_on_review"], switch_on(conn, "attendance_notify_on_review"));
  VEKO_TRY_ASSIGN(o["notify_daily_digest"], switch_on(conn, "attendance_notify_daily_digest"));
  o["single_admin_self_approve"] = auth::single_admin_self_approve(conn);
  VEKO_TRY_ASSIGN(o["annual_leave_mode"], requests::annual_leave_mode(conn));
  VEKO_TRY_ASSIGN(auto labour, load_labour_rule_settings(conn));
  VEKO_TRY_ASSIGN(auto scope, load_compliance_scope(conn));
  o["variable_hours"] = labour.variable_hours;
  // Takes the stored text itself and not the value in `labour`; nothing stored gives "".
  VEKO_TRY_ASSIGN(o["variable_start"], text_or(conn, "attendance_variable_start", ""));
  VEKO_TRY_ASSIGN(o["min_rest_reason"], text_or(conn, "attendance_min_rest_reason", ""));
  VEKO_TRY_ASSIGN(o["compliance_positions"], positions(conn));
  // Without the right the query isn't run at all, and the member is still an array.
  if (may_see_private) {
    VEKO_TRY_ASSIGN(o["compliance_people"], people(conn));
  } else {
    o["compliance_people"] = json::array();
  }
  // Scope "none" alone is not enough: with one person included by id, that person is still checked
  // and the result is false.
  o["compliance_hidden"] = scope.scope == "none" && scope.include_person_ids.empty();
  o["compliance_position_ids"] = scope.position_ids;
  o["compliance_include_person_ids"] = scope.include_person_ids;
  o["compliance_exclude_person_ids"] = scope.exclude_person_ids;
  o["compliance_scope"] = scope.scope;
  VEKO_TRY_ASSIGN(o["compliance_scope_summary"], compliance_scope_summary(conn, scope));
  // Fixed text and not a setting; the month close writes the same value into the rules of its
  // snapshot.
  o["record_mode"] = "direction_or_first_last";
  VEKO_TRY_ASSIGN(o["mobile_punch_mode"], attendance_groups::mobile_punch_mode_setting(conn));
  VEKO_TRY_ASSIGN(o["approval_overdue_days"], db::approval_overdue_days_setting(conn));
  return o;
}

}  // namespace veko::attendance_compliance
