/*
 * Converts the member settings between the stored JSON document and MemberSettings. Loading reads
 * the text, parses it and runs the same validator that new documents go through, and any failed
 * step gives the built-in defaults. The writer produces the keys the validator reads, so a field
 * added to one must be added to the other. Plan lookups work on an already loaded MemberSettings
 * or load one for the call.
 */
#include "members/settings.h"

#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/text_units.h"
#include "db/settings.h"

namespace veko::members {
namespace {

// Lives for the whole program, so member_of can return a reference to it when a key is missing.
const OrderedJson kNull;

// A parent that is not an object also gives null, so nested lookups need no checks of their own:
// without "terms", each term reads as empty text and is refused.
const OrderedJson& member_of(const OrderedJson& obj, const char* key) {
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// A JSON integer (not a fraction) within the signed 64-bit range.
std::optional<std::int64_t> integer_of(const OrderedJson& v) {
  // Tested first because is_number_integer() also holds for unsigned values, and one above the
  // signed maximum, such as 9223372036854775808, would not survive the conversion.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// No value counts as out of range, so a missing or fractional number is refused together with one
// that is too large.
bool in_range(const std::optional<std::int64_t>& v, std::int64_t lo, std::int64_t hi) {
  return v && *v >= lo && *v <= hi;
}

bool plan_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 16) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

// Plan values run id, name, days, hours, group, zone, active. The hour plans carry days 1 as well,
// since the validator wants at least 1, but their hours decide the end.
MemberSettings default_member_settings() {
  MemberSettings s;
  s.terms = {"會員", "會員方案", "入會日", "到期日"};
  s.plans = {
      {"day", "單次（當天）", 1, 0, 0, 0, true}, {"3day", "三日", 3, 0, 0, 0, true},
      {"month", "月會員", 30, 0, 0, 0, true},    {"year", "年會員", 365, 0, 0, 0, true},
      {"1h", "1 小時", 1, 1, 0, 0, true},        {"3h", "3 小時", 1, 3, 0, 0, true},
  };
  return s;
}

// The limit is in characters after trimming, not bytes: 月會員 counts as 3 although it takes 9 bytes
// in UTF-8.
Result<std::string> check_member_text(const OrderedJson& value, std::size_t max, std::string_view label) {
  const std::string raw = value.is_string() ? value.get<std::string>() : std::string();
  const std::string text(trim_space(raw));
  const std::size_t n = utf8_chars(text);
  if (n == 0 || n > max || text.find_first_of("<>\"\\") != std::string::npos)
    return fail(fmt::format("{}要 1～{} 個字，且不能有  < > \" \\", label, max));
  return text;
}

// Stops at the first problem, in the order of the checks, and hands out the settings only when all
// of them pass. The connection is used just for the group lookup.
Result<MemberSettings> validate_member_settings(db::Connection& conn, const OrderedJson& doc, bool check_groups) {
  MemberSettings s;
  const OrderedJson& terms = member_of(doc, "terms");
  // Each entry points at the field of s that its checked text goes into.
  struct TermField {
    const char* key;
    const char* label;
    std::string* out;
  } fields[] = {{"member", "會員的稱呼", &s.terms.member},
                {"plan", "方案的稱呼", &s.terms.plan},
                {"join", "入會日的稱呼", &s.terms.join},
                {"expire", "到期日的稱呼", &s.terms.expire}};
  for (const auto& f : fields) {
    VEKO_TRY_ASSIGN(*f.out, check_member_text(member_of(terms, f.key), 8, f.label));
  }
  const auto recycle = integer_of(member_of(doc, "recycle_days"));
  if (!in_range(recycle, 0, 365)) return fail("可回收天數要在 0～365 天");
  s.recycle_days = *recycle;
  const auto anonymize = integer_of(member_of(doc, "anonymize_days"));
  // Values from 1 to 29 are refused; 0 is the one value allowed below 30.
  if (!anonymize || !(*anonymize == 0 || in_range(anonymize, 30, 3650)))
    return fail("個資保留天數要在 30～3650 天，或 0（不自動匿名化）");
  s.anonymize_days = *anonymize;
  const OrderedJson& share = member_of(doc, "share_link");
  // Only an explicit false switches links off; a missing or non-boolean value means on. The active
  // flag of a plan follows the same rule.
  s.share_link = !(share.is_boolean() && !share.get<bool>());

  const OrderedJson& plans = member_of(doc, "plans");
  if (!plans.is_array()) return fail("方案範本格式不對");
  if (plans.empty() || plans.size() > 20) return fail("方案範本要 1～20 個");
  std::set<std::string> seen;
  bool any_active = false;
  for (const OrderedJson& p : plans) {
    MemberPlan plan;
    const OrderedJson& id = member_of(p, "id");
    plan.id = std::string(trim_space(id.is_string() ? id.get<std::string>() : std::string()));
    // The insert runs only for a well-formed id and reports false for a repeat. Case matters, so
    // "day" and "Day" are two plans.
    if (!plan_id_ok(plan.id) || !seen.insert(plan.id).second) return fail("方案代碼要 1～16 個英數字且不能重複");
    VEKO_TRY_ASSIGN(plan.name, check_member_text(member_of(p, "name"), 20, "方案名稱"));
    const auto days = integer_of(member_of(p, "days"));
    if (!in_range(days, 1, 3660)) return fail(fmt::format("「{}」的天數要在 1～3660", plan.name));
    plan.days = *days;
    // Hours and group are optional: a missing or fractional value becomes 0, meaning a pass by
    // days and the all-doors group. Days and zone have no such fallback.
    plan.hours = integer_of(member_of(p, "hours")).value_or(0);
    if (plan.hours < 0 || plan.hours > 72) return fail(fmt::format("「{}」的小時要在 0～72（0＝用天數）", plan.name));
    plan.group_id = integer_of(member_of(p, "group_id")).value_or(0);
    if (plan.group_id != 0 && check_groups) {
      VEKO_TRY_ASSIGN(const auto exists, conn.query_value<std::int64_t>(
                                             "SELECT EXISTS(SELECT 1 FROM roveva_groups WHERE id=?1)", plan.group_id));
      if (exists == 0) return fail(fmt::format("「{}」的門組已不存在，請重選", plan.name));
    }
    const auto zone = integer_of(member_of(p, "zone"));
    if (!in_range(zone, 0, 63)) return fail(fmt::format("「{}」的時段無效", plan.name));
    plan.zone = *zone;
    const OrderedJson& apb = member_of(p, "antipassback");
    if (apb.is_boolean() && apb.get<bool>())
      return fail(fmt::format("「{}」不能勾一進一出：這個功能還沒在卡機上驗證過", plan.name));
    const OrderedJson& active = member_of(p, "active");
    plan.active = !(active.is_boolean() && !active.get<bool>());
    any_active = any_active || plan.active;
    s.plans.push_back(std::move(plan));
  }
  if (!any_active) return fail("至少要有一個啟用中的方案");
  return s;
}

// The fallback is all or nothing: one bad plan in the stored document replaces the terms and every
// other plan with the defaults too.
MemberSettings load_member_settings(db::Connection& conn) {
  auto text = db::read_setting(conn, kMemberSettingsKey);
  if (!text || !*text) return default_member_settings();
  auto doc = parse_json_strict(**text);
  if (!doc) return default_member_settings();
  auto s = validate_member_settings(conn, *doc, false);
  return s ? std::move(*s) : default_member_settings();
}

// The pointer leads into s.plans, so it holds only while s lives and its plans stay unchanged.
// Inactive plans are found as well.
const MemberPlan* find_plan(const MemberSettings& s, std::string_view plan_id) {
  for (const auto& p : s.plans)
    if (p.id == plan_id) return &p;
  return nullptr;
}

// A result of 0 can mean a plan by days as well as an unknown id.
std::int64_t plan_hours(db::Connection& conn, std::string_view plan_id) {
  const MemberSettings s = load_member_settings(conn);
  const MemberPlan* p = find_plan(s, plan_id);
  return p ? p->hours : 0;
}

OrderedJson member_settings_json(const MemberSettings& s) {
  OrderedJson plans = OrderedJson::array();
  for (const auto& p : s.plans) {
    OrderedJson o = OrderedJson::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["days"] = p.days;
    o["hours"] = p.hours;
    o["group_id"] = p.group_id;
    o["zone"] = p.zone;
    // Constant because MemberPlan has no such field and the validator refuses true.
    o["antipassback"] = false;
    o["active"] = p.active;
    plans.push_back(std::move(o));
  }
  OrderedJson terms = OrderedJson::object();
  terms["member"] = s.terms.member;
  terms["plan"] = s.terms.plan;
  terms["join"] = s.terms.join;
  terms["expire"] = s.terms.expire;
  OrderedJson out = OrderedJson::object();
  out["terms"] = std::move(terms);
  out["recycle_days"] = s.recycle_days;
  out["anonymize_days"] = s.anonymize_days;
  out["share_link"] = s.share_link;
  out["plans"] = std::move(plans);
  return out;
}

}  // namespace veko::members
