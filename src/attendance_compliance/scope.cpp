/*
 * Reads the labour-rule settings and the reminder scope from stored text, and decides from that
 * scope whether a person gets scheduling reminders. Malformed or out-of-range text is dropped in
 * favour of defaults, while a failed read goes back to the caller as an error.
 * load_compliance_scope builds the scope with its id lists; scope_includes_person then applies it
 * without touching the database, and person_in_compliance_scope looks up the position first. The
 * summary is worded from the attendance groups when there are any, and from the scope otherwise.
 */
#include "attendance_compliance/scope.h"

#include <algorithm>

#include <fmt/format.h>

#include "attendance_groups/store.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/settings.h"

namespace veko::attendance_compliance {
namespace {

// Turns a comma-separated list into sorted ids without duplicates. Pieces that are not positive
// integers are skipped without an error, so "7, 3,x,-2,7" gives 3 and 7, and empty text gives an
// empty list.
std::vector<std::int64_t> parse_id_list(const std::string& text) {
  std::vector<std::int64_t> out;
  std::string_view s = text;
  while (true) {
    const auto comma = s.find(',');
    const std::string piece(trim_space(s.substr(0, comma)));
    if (auto v = read_signed(piece); v && *v > 0) out.push_back(*v);
    // On the last piece substr has taken the whole rest, so the exit comes after the piece is
    // stored and before comma + 1 would wrap to 0.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

Result<std::vector<std::string>> position_names(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<std::string> names;
  for (auto id : ids) {
    // An id without a row adds no name, so the result can be shorter than ids.
    VEKO_TRY_ASSIGN(auto name, conn.query_optional<std::string>("SELECT name FROM hr_positions WHERE id=?1", id));
    if (name) names.push_back(*name);
  }
  return names;
}

}  // namespace

// Only a missing key gives the fallback: a key stored with empty text returns that empty text, and
// a read error is passed on.
Result<std::string> stored_or(db::Connection& conn, const char* key, std::string fallback) {
  auto v = db::read_setting(conn, key);
  if (!v) return std::unexpected(v.error());
  if (!v->has_value()) return fallback;
  return std::move(**v);
}

std::optional<std::int64_t> read_signed(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  // At most 18 digits keeps std::stoll within 64 bits, so it cannot throw. A lone sign is empty by
  // now and is rejected too.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoll(text);
}

Result<LabourRuleSettings> load_labour_rule_settings(db::Connection& conn) {
  LabourRuleSettings s;
  VEKO_TRY_ASSIGN(auto hours, stored_or(conn, "attendance_variable_hours", ""));
  if (hours == "none" || hours == "2w" || hours == "4w" || hours == "8w") s.variable_hours = hours;
  VEKO_TRY_ASSIGN(auto rest, stored_or(conn, "attendance_warning_min_rest_minutes", ""));
  // 0 and 1440 are both accepted; "1500" or "abc" leaves the default of 660 in place.
  if (auto v = read_signed(rest); v && *v >= 0 && *v <= 1440) s.min_rest_minutes = *v;
  VEKO_TRY_ASSIGN(auto days, stored_or(conn, "attendance_warning_max_consecutive_days", ""));
  if (auto v = read_signed(days); v && *v >= 0 && *v <= 31) s.max_consecutive_days = *v;
  VEKO_TRY_ASSIGN(auto start, stored_or(conn, "attendance_variable_start", ""));
  if (parse_ymd(start)) s.variable_start = start;
  return s;
}

Result<ComplianceScope> load_compliance_scope(db::Connection& conn) {
  ComplianceScope c;
  VEKO_TRY_ASSIGN(auto stored, stored_or(conn, "attendance_compliance_scope", ""));
  const std::string scope(trim_space(stored));
  // The hidden flag counts only while no scope is stored. Any other unknown scope text keeps the
  // default "all".
  if (scope.empty()) {
    VEKO_TRY_ASSIGN(auto hidden, stored_or(conn, "attendance_compliance_hidden", ""));
    c.scope = hidden == "1" ? "none" : "all";
  } else if (scope == "only_positions" || scope == "exclude_positions" || scope == "none") {
    c.scope = scope;
  }
  VEKO_TRY_ASSIGN(auto pos, stored_or(conn, "attendance_compliance_position_ids", ""));
  VEKO_TRY_ASSIGN(auto inc, stored_or(conn, "attendance_compliance_include_person_ids", ""));
  VEKO_TRY_ASSIGN(auto exc, stored_or(conn, "attendance_compliance_exclude_person_ids", ""));
  c.position_ids = parse_id_list(pos);
  c.include_person_ids = parse_id_list(inc);
  c.exclude_person_ids = parse_id_list(exc);
  return c;
}

Result<std::string> compliance_scope_summary(db::Connection& conn, const ComplianceScope& scope) {
  VEKO_TRY_ASSIGN(auto groups, attendance_groups::load_attendance_groups(conn));
  // Existing groups decide the text alone, and the scope argument is then ignored.
  if (!groups.empty()) {
    std::vector<std::string> on;
    for (const auto& g : groups)
      if (g.compliance_enabled) on.push_back(g.name);
    if (on.empty()) return std::string("全部不顯示（各考勤組均已關閉）");
    if (on.size() == groups.size()) return fmt::format("全部考勤組（{} 組）", groups.size());
    return fmt::format("依考勤組：{}", joined(on, "、"));
  }
  std::string base;
  if (scope.scope == "none") {
    base = "全部不顯示";
  } else if (scope.scope == "only_positions" || scope.scope == "exclude_positions") {
    VEKO_TRY_ASSIGN(auto names, position_names(conn, scope.position_ids));
    base = fmt::format("{}（{}）", scope.scope == "only_positions" ? "僅指定職位" : "排除指定職位",
                       names.empty() ? std::string("未選職位") : joined(names, "、"));
  } else {
    base = "全部人員";
  }
  std::vector<std::string> extras;
  if (!scope.include_person_ids.empty()) extras.push_back(fmt::format("另開啟 {} 人", scope.include_person_ids.size()));
  if (!scope.exclude_person_ids.empty()) extras.push_back(fmt::format("排除 {} 人", scope.exclude_person_ids.size()));
  return extras.empty() ? base : fmt::format("{}（{}）", base, joined(extras, "／"));
}

bool scope_includes_person(const ComplianceScope& scope, std::int64_t person_id, std::optional<std::int64_t> position) {
  auto holds = [](const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  if (holds(scope.exclude_person_ids, person_id)) return false;
  // Checked before the scope, so a listed person gets reminders even under "none".
  if (holds(scope.include_person_ids, person_id)) return true;
  if (scope.scope == "all") return true;
  if (scope.scope == "only_positions") return position && holds(scope.position_ids, *position);
  // A person without a known position cannot match the excluded ones and so stays in, whereas
  // only_positions leaves that person out.
  if (scope.scope == "exclude_positions") return !position || !holds(scope.position_ids, *position);
  return false;
}

Result<bool> person_in_compliance_scope(db::Connection& conn, const ComplianceScope& scope, std::int64_t person_id) {
  VEKO_TRY_ASSIGN(auto position, conn.query_optional<std::optional<std::int64_t>>(
                                     "SELECT position_id FROM hr_person_assignments WHERE person_id=?1", person_id));
  // A missing assignment row and a row whose position is NULL both end up as no position.
  return scope_includes_person(scope, person_id, position ? *position : std::nullopt);
}

}  // namespace veko::attendance_compliance
