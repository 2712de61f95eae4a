/*
 * Tells whether a previewed payroll run still matches what the database would yield now, and words
 * each change it finds for a reader. The stored snapshot is loaded and checked against its hash,
 * the month is computed again, both documents are normalised, and only then are they compared.
 * Sources, attendance close and pay rules are compared first, then people paired by identity, then
 * each pair's inputs, items and net pay. A broken precondition ends in an error, while blockers,
 * notices and changes are collected as a list of reasons, and an empty list means nothing was
 * found.
 */
#include "payroll/diff_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/sha256.h"
#include "payroll/snapshot.h"
#include "payroll/tables_parse.h"
#include "payroll_sources.h"

namespace veko::payroll {
namespace {

using nlohmann::json;

// A single long-lived null, so that member() can return a reference even when there is nothing to
// refer to.
const json kNull = nullptr;

// Lookup that never throws and never inserts: a missing key, or a parent that is not an object,
// reads as null. Lookups can therefore be nested freely, and an absent member compares equal to an
// explicit null.
const json& member(const json& o, std::string_view key) {
  if (!o.is_object()) return kNull;
  const auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

using PersonKey = std::pair<std::optional<std::uint64_t>, std::optional<std::int64_t>>;

// Pairs people across two snapshots by both numbers together, so a change in either one makes the
// person show up as removed and newly added. A value of another JSON type leaves its half empty.
PersonKey person_key(const json& p) {
  PersonKey k;
  const json& u = member(p, "user_no");
  if (u.is_number_unsigned()) k.first = u.get<std::uint64_t>();
  const json& id = member(p, "person_id");
  if (id.is_number_integer()) k.second = id.get<std::int64_t>();
  return k;
}

// The inputs that get a line of their own when they change, in the order the lines appear. A
// changed input not listed here surfaces only through the path fallback in payroll_run_staleness,
// and only if nothing else was reported.
constexpr std::pair<std::string_view, std::string_view> kInputs[] = {
    {"base_salary", "本薪"},
    {"labor_insured_wage", "勞保投保薪資"},
    {"health_insured_wage", "健保投保金額"},
    {"pension_wage", "勞退提繳工資"},
    {"health_dependents", "健保眷口數"},
    {"tax_withholding_count", "扣繳扶養人數"},
    {"monthly_withholding_method", "月薪扣繳方式"},
    {"employer_pension_rate_percent", "雇主勞退提繳率"},
    {"voluntary_pension_rate_percent", "勞退自提率"},
    {"disaster_rate_basis_points", "職災費率"},
    {"disaster_rate_source", "職災費率來源"},
    {"pay_type", "計薪方式"},
    {"daily_rate", "日薪"},
    {"hourly_rate", "時薪"},
};

// Stored snapshots older than a member read as if it had its default.
constexpr std::pair<std::string_view, bool> kBoolRuleDefaults[] = {{"late_early_deduct", false}, {"absent_deduct", false}};
constexpr std::pair<std::string_view, std::string_view> kTextRuleDefaults[] = {{"late_bonus_method", "none"},
                                                                               {"absent_bonus_method", "prorate"},
                                                                               {"bonus_pay_types", "monthly_only"},
                                                                               {"bonus_partial_month", "prorate"}};

// Removes differences that do not count as a change, working on parsed copies, so it has to come
// after the hash check on the stored text. Both sides lose generated_at and industry_template;
// only the stored side gets defaults filled in.
void normalise(json& doc, bool stored) {
  if (!doc.is_object()) return;
  doc["generated_at"] = nullptr;
  doc.erase("industry_template");
  if (!stored) return;
  if (auto people = doc.find("people"); people != doc.end() && people->is_array())
    for (json& p : *people) {
      if (!p.is_object()) continue;
      auto inputs = p.find("inputs");
      // The source is filled in only beside an existing rate, since a person without a rate should
      // not gain a member that the other snapshot lacks.
      if (inputs != p.end() && inputs->is_object() && inputs->contains("disaster_rate_basis_points") &&
          !inputs->contains("disaster_rate_source"))
        (*inputs)["disaster_rate_source"] = "profile";
    }
  auto rules = doc.find("pay_rules");
  if (rules == doc.end() || !rules->is_object()) return;
  // Only absent rules are filled, so a value the snapshot really holds, even null, still takes
  // part in the comparison.
  for (const auto& [k, v] : kTextRuleDefaults)
    if (!rules->contains(k)) (*rules)[std::string(k)] = v;
  for (const auto& [k, v] : kBoolRuleDefaults)
    if (!rules->contains(k)) (*rules)[std::string(k)] = v;
}

class Differences {
 public:
  // Keeps first-seen order and drops repeated texts; the set receives a copy before the text is
  // moved into the list.
  void add(std::string text) {
    if (seen_.insert(text).second) list_.push_back(std::move(text));
  }
  // Moves the list out but leaves the set of seen texts filled, so this belongs at the very end: a
  // text added again afterwards would be dropped.
  std::vector<std::string> take() { return std::move(list_); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<std::string> list_;
  std::set<std::string> seen_;
};

// Adds the differences of one person present in both snapshots; the name shown is the new one.
// Differences outside the members compared here add no text.
void diff_person(const json& old_p, const json& new_p, Differences& out) {
  const std::string name = diff_value_text(member(new_p, "name"));
  if (member(old_p, "excluded") != member(new_p, "excluded")) out.add(fmt::format("{} 的計薪狀態變更", name));
  if (member(old_p, "profile_effective_from") != member(new_p, "profile_effective_from"))
    out.add(fmt::format("{} 的薪資設定改用 {} 生效的版本", name, diff_value_text(member(new_p, "profile_effective_from"))));
  const json& oi = member(old_p, "inputs");
  const json& ni = member(new_p, "inputs");
  for (const auto& [key, label] : kInputs) {
    const json& a = member(oi, key);
    const json& b = member(ni, key);
    if (a != b) out.add(fmt::format("{} {} {} → {}", name, label, diff_value_text(a), diff_value_text(b)));
  }
  const json& old_items = member(old_p, "items");
  const json& new_items = member(new_p, "items");
  // Static because the list references below may bind to it; an items member that is not an array
  // is treated as having no items.
  static const json kEmpty = json::array();
  const json& oi_list = old_items.is_array() ? old_items : kEmpty;
  const json& ni_list = new_items.is_array() ? new_items : kEmpty;
  std::vector<bool> matched(ni_list.size(), false);
  for (const json& o : oi_list) {
    // Items pair up by their string key, not by position, so reordering alone adds no text. An
    // item without a string key finds no partner and is reported as removed.
    const json& key = member(o, "key");
    std::optional<std::size_t> at;
    if (key.is_string())
      for (std::size_t i = 0; i < ni_list.size(); ++i)
        if (member(ni_list[i], "key") == key) {
          at = i;
          break;
        }
    if (!at) {
      out.add(fmt::format("{} 移除「{}」{} 元", name, diff_value_text(member(o, "label")), diff_value_text(member(o, "amount"))));
      continue;
    }
    matched[*at] = true;
    const json& n = ni_list[*at];
    // At most one line per paired item, with the amount taking precedence: if 1200 becomes 1500
    // and the label changes too, only the amounts are reported, under the new label. The content
    // message is for equal amounts with some other member changed.
    if (member(o, "amount") != member(n, "amount"))
      out.add(fmt::format("{}「{}」{} → {}", name, diff_value_text(member(n, "label")), diff_value_text(member(o, "amount")),
                          diff_value_text(member(n, "amount"))));
    else if (o != n)
      out.add(fmt::format("{}「{}」內容變更", name, diff_value_text(member(n, "label"))));
  }
  // Whatever no old item claimed is new.
  for (std::size_t i = 0; i < ni_list.size(); ++i)
    if (!matched[i])
      out.add(fmt::format("{} 新增「{}」{} 元", name, diff_value_text(member(ni_list[i], "label")),
                          diff_value_text(member(ni_list[i], "amount"))));
  if (member(old_p, "net") != member(new_p, "net"))
    out.add(fmt::format("{} 實發 {} → {}", name, diff_value_text(member(old_p, "net")), diff_value_text(member(new_p, "net"))));
}

}  // namespace

std::string diff_value_text(const json& v) {
  if (v.is_null()) return "（無）";
  // Unsigned must be tested first, because is_number_integer() is also true for unsigned values.
  // Above INT64_MAX the cast would wrap, for example 9223372036854775808 to a negative number, so
  // such values are printed without grouping.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::to_string(u);
    return format_thousands(static_cast<std::int64_t>(u));
  }
  if (v.is_number_integer()) return format_thousands(v.get<std::int64_t>());
  if (v.is_number_float()) return v.dump();
  if (v.is_string()) return v.get<std::string>();
  // The replace handler substitutes invalid UTF-8, where the default handler would throw.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Descends into the first differing member and returns its path: {"x":[1,2]} against {"x":[1,3]}
// appends "/x/1". It stops at the current path when the values are scalars, differ in type, or are
// arrays of unequal length.
std::string first_difference_path(const json& a, const json& b, std::string path) {
  if (a.is_object() && b.is_object()) {
    // Both sides are walked so that a key found only in b is noticed as well.
    for (const json* side : {&a, &b})
      for (const auto& [key, ignored] : side->items()) {
        const json& x = member(a, key);
        const json& y = member(b, key);
        if (x != y) return first_difference_path(x, y, fmt::format("{}/{}", path, key));
      }
    return path;
  }
  if (a.is_array() && b.is_array() && a.size() == b.size()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return first_difference_path(a[i], b[i], fmt::format("{}/{}", path, i));
  }
  return path;
}

// Counts approved family care requests overlapping the month while that leave type is paid as
// personal leave; no value means no notice. Months compare as text, so month needs the same
// seven-character form as the dates: 2024-02-28 to 2024-03-02 overlaps 2024-03. A request counts
// if it has a day with units in the month, or has no day rows at all.
Result<std::optional<std::string>> family_care_leave_notice(db::Connection& conn, std::string_view month) {
  VEKO_TRY_ASSIGN(const auto n, conn.query_value<std::int64_t>(
                                    "SELECT COUNT(*) FROM attendance_leave_requests r JOIN attendance_leave_types t ON "
                                    "t.code=r.leave_type WHERE r.leave_type='family_care' AND t.payroll_as='personal' AND "
                                    "r.status='approved' AND substr(r.start_date,1,7)<=?1 AND ?1<=substr(r.end_date,1,7) "
                                    "AND (EXISTS(SELECT 1 FROM attendance_leave_days d WHERE d.request_id=r.id AND "
                                    "substr(d.work_date,1,7)=?1 AND d.units>0) OR NOT EXISTS(SELECT 1 FROM "
                                    "attendance_leave_days d WHERE d.request_id=r.id))",
                                    std::string(month)));
  if (n == 0) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format(
      "本月有 {} 筆家庭照顧假：依性別平等工作法第 21 條不給薪但不得影響全勤，目前比照事假會扣全勤；請會計師確認處理方式後再定稿", n));
}

// Fails when the run is missing, not a preview, superseded by a higher version, or its stored text
// is damaged. Otherwise it returns the reasons, which can be non-empty even when the snapshots
// agree, because blockers and the leave notice are added before the comparison.
Result<std::vector<std::string>> payroll_run_staleness(db::Connection& conn, std::int64_t run_id) {
  std::string month, status, text, digest;
  std::int64_t version = 0;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT month,version,status,snapshot_json,snapshot_sha256 FROM payroll_runs "
                                          "WHERE id=?1"));
    st.bind(1, run_id);
    VEKO_TRY_ASSIGN(const bool row, st.step());
    if (!row) return fail("找不到薪資試算");
    month = st.text(0);
    version = st.int64(1);
    status = st.text(2);
    text = st.text(3);
    digest = st.text(4);
  }
  if (status != "preview") return fail(fmt::format("v{} 不是待覆核的試算", version));
  VEKO_TRY_ASSIGN(const auto newest,
                  conn.query_value<std::int64_t>("SELECT MAX(version) FROM payroll_runs WHERE month=?1", month));
  if (newest > version)
    return fail(fmt::format("v{} 不是本月最新的試算，只能定稿最新一筆（v{}）", version, newest));
  // The hash covers the exact stored text, so it is checked before parsing and before normalise()
  // alters anything.
  if (sha256_hex(std::string_view(text)) != digest) return fail("試算快照完整性驗證失敗");
  json stored = json::parse(text, nullptr, false);
  if (stored.is_discarded()) return fail("試算快照 JSON 無法解析");

  std::vector<std::string> reasons;
  if (const json& blockers = member(stored, "blockers"); blockers.is_array())
    for (const json& b : blockers)
      if (b.is_string()) reasons.push_back(b.get<std::string>());
  VEKO_TRY_ASSIGN(auto notice, family_care_leave_notice(conn, month));
  if (notice) reasons.push_back(std::move(*notice));

  auto fresh = compute_payroll_snapshot(conn, month);
  // A failed recomputation becomes a reason instead of an error, so the blockers and notice
  // already gathered still reach the caller.
  if (!fresh) {
    reasons.push_back(fmt::format("目前無法重算：{}", fresh.error().message));
    return reasons;
  }
  json now = std::move(*fresh);
  normalise(stored, true);
  normalise(now, false);
  if (stored == now) return reasons;

  Differences out;
  const json& old_sources = member(stored, "source_versions");
  const json& new_sources = member(now, "source_versions");
  for (const auto& def : source_defs())
    if (member(old_sources, def.snapshot_key) != member(new_sources, def.snapshot_key))
      out.add(fmt::format("官方資料「{}」版本已更新", def.title));
  // A month without a close on one side shows the null text in place of its version, as in "v（無） →
  // v5".
  if (member(stored, "attendance_close") != member(now, "attendance_close"))
    out.add(fmt::format("考勤月結 v{} → v{}", diff_value_text(member(member(stored, "attendance_close"), "version")),
                        diff_value_text(member(member(now, "attendance_close"), "version"))));
  if (member(stored, "pay_rules") != member(now, "pay_rules"))
    out.add("薪資規則設定（全勤、遲到曠職或加班時數採計）已變更");

  static const json kEmpty = json::array();
  const json& op = member(stored, "people").is_array() ? member(stored, "people") : kEmpty;
  const json& np = member(now, "people").is_array() ? member(now, "people") : kEmpty;
  // The maps point into stored and now, so neither document may be modified from here on.
  std::map<PersonKey, const json*> old_by_key, new_by_key;
  for (const json& p : op) old_by_key.emplace(person_key(p), &p);
  for (const json& p : np) new_by_key.emplace(person_key(p), &p);
  for (const json& p : op)
    if (!new_by_key.contains(person_key(p)))
      out.add(fmt::format("{} 不再列入本月薪資", diff_value_text(member(p, "name"))));
  for (const json& p : np) {
    const auto it = old_by_key.find(person_key(p));
    if (it == old_by_key.end()) {
      out.add(fmt::format("{} 新列入本月薪資", diff_value_text(member(p, "name"))));
      continue;
    }
    if (*it->second == p) continue;
    diff_person(*it->second, p, out);
  }
  // The documents are known to differ here, so when no named check found the cause, the path of
  // the first difference is given and the result is never silently empty.
  if (out.empty()) out.add(fmt::format("試算內容不同（{}）", first_difference_path(stored, now)));
  for (auto& d : out.take()) reasons.push_back("資料已變更：" + d);
  return reasons;
}

}  // namespace veko::payroll
