/*
 * Turns stored payroll inputs into the JSON that the rest of payroll works on. The row converters
 * read columns by position, so the SELECT that feeds them fixes their meaning;
 * payroll_recurring_json pairs its own query with recurring_item_json and adds a fixed list of
 * suggestions. load_payroll_rules checks one stored setting key by key, using the leave table
 * here, and returns an object in which each key it knows is present with a usable type.
 */
#include "payroll/crud.h"

#include "db/settings.h"

namespace veko::payroll {
namespace {

using nlohmann::json;

// The dating columns differ in grain: leave balances are dated by year, payroll items and
// overrides by month, so one date format cannot be compared against all of them.
constexpr LegacyPersonTable kLegacyPersonTables[] = {
    {"attendance_leave_requests", "start_date", "created_at"},
    {"attendance_overtime_requests", "work_date", "created_at"},
    {"attendance_corrections", "work_date", "created_at"},
    {"attendance_personal_outings", "work_date", "created_at"},
    {"attendance_leave_balances", "year", "updated_at"},
    {"payroll_profiles", "effective_from", "created_at"},
    {"payroll_items", "month", "created_at"},
    {"payroll_month_overrides", "month", "updated_at"},
};

// For a locked row load_payroll_rules ignores both the stored value and default_on; an unlocked
// row's default_on applies when the setting holds no boolean for its key.
constexpr RuleLeave kRuleLeaves[] = {
    {"sick", "病假", true, false},
    {"personal", "事假", true, false},
    {"other", "其他假", false, false},
    {"annual", "特休（依法不影響全勤）", false, true},
    {"official", "公假（依法不影響全勤）", false, true},
    {"menstrual", "生理假（依法不影響全勤）", false, true},
};

// The stored text when it is one of `allowed`, else the default.
std::string choice(const json& doc, std::string_view key, std::initializer_list<std::string_view> allowed,
                   std::string_view otherwise) {
  // The match is exact, so text in another case and values that are not strings end up at the
  // default.
  const auto it = doc.find(key);
  if (it != doc.end() && it->is_string())
    for (std::string_view a : allowed)
      if (it->get_ref<const std::string&>() == a) return std::string(a);
  return std::string(otherwise);
}

// Takes real JSON booleans alone: a stored 1 or "true" yields the default.
bool flag(const json& doc, std::string_view key, bool otherwise) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() ? it->get<bool>() : otherwise;
}

}  // namespace

std::span<const LegacyPersonTable> legacy_person_tables() { return kLegacyPersonTables; }

std::span<const RuleLeave> rule_leaves() { return kRuleLeaves; }

// The name may be NULL, as the query below left-joins users, and becomes an empty string; the
// three 0/1 columns become booleans.
json recurring_item_json(db::Statement& r) {
  return json{{"id", r.int64(0)},
              {"person_id", r.int64(1)},
              {"user_no", r.int64(2)},
              {"name", r.opt_text(3).value_or("")},
              {"kind", r.text(4)},
              {"label", r.text(5)},
              {"amount", r.int64(6)},
              {"counts_as_wage", r.int64(7) != 0},
              {"prorate_on_partial_month", r.int64(8) != 0},
              {"nhi_company_salary", r.int64(9) != 0},
              {"from_month", r.text(10)},
              {"to_month", r.text(11)},
              {"note", r.text(12)},
              {"created_at", r.text(13)}};
}

json minimum_wage_row_json(db::Statement& r) {
  return json{{"effective_from", r.text(0)}, {"monthly", r.int64(1)}, {"hourly", r.int64(2)},
              {"source_note", r.text(3)}};
}

json disaster_default_row_json(db::Statement& r) {
  return json{{"effective_from", r.text(0)}, {"rate_bp", r.int64(1)}, {"source_note", r.text(2)}};
}

Result<std::string> payroll_recurring_json(db::Connection& conn) {
  json items = json::array();
  // The inner join drops items whose person is missing, and the WHERE drops retired holders. An
  // item whose number has no users row stays in, without a name.
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT r.id,r.person_id,i.user_no,u.name,r.kind,r.label,r.amount,r.counts_as_wage,"
                               "r.prorate_on_partial_month,r.nhi_company_salary,r.from_month,r.to_month,r.note,"
                               "r.created_at FROM payroll_recurring_items r JOIN person_identity i ON "
                               "i.id=r.person_id LEFT JOIN users u ON u.user_no=i.user_no WHERE i.retired_at IS "
                               "NULL ORDER BY i.user_no,r.from_month,r.id"));
  VEKO_TRY(st.each_row([&](db::Statement& r) { items.push_back(recurring_item_json(r)); }));
  json suggestions = json::array({
      {{"kind", "meal"}, {"label", "伙食津貼"}, {"counts_as_wage", true}},
      {{"kind", "allowance"}, {"label", "職務加給"}, {"counts_as_wage", true}},
      {{"kind", "allowance"}, {"label", "交通津貼"}, {"counts_as_wage", true}},
      {{"kind", "allowance"}, {"label", "主管加給"}, {"counts_as_wage", true}},
      {{"kind", "deduction"}, {"label", "福利金"}, {"counts_as_wage", false}},
  });
  return json{{"ok", true}, {"items", std::move(items)}, {"suggestions", std::move(suggestions)}}.dump();
}

Result<json> load_payroll_rules(db::Connection& conn) {
  VEKO_TRY_ASSIGN(const auto stored, db::read_setting(conn, "payroll_rules_v1"));
  // With exceptions switched off, broken JSON parses to a discarded value. That is not an object
  // either, so the next check turns it into an empty one and all defaults apply.
  json doc = stored ? json::parse(*stored, nullptr, false) : json::object();
  if (!doc.is_object()) doc = json::object();

  json rules = json::object();
  const auto amount = doc.find("attendance_bonus_amount");
  // A negative integer passes through unchanged here; the bonus step pays nothing for amounts
  // below 1.
  rules["attendance_bonus_amount"] =
      amount != doc.end() && amount->is_number_integer() ? amount->get<std::int64_t>() : 0;
  const auto days = doc.find("sick_protected_days");
  std::int64_t protected_days = days != doc.end() && days->is_number_integer() ? days->get<std::int64_t>() : 10;
  // Ten days is the floor as well as the default: a stored 5 becomes 10, while 15 stays 15.
  rules["sick_protected_days"] = std::max<std::int64_t>(protected_days, 10);
  // The braces list just the values that differ from the default, so a stored default, an unknown
  // word and a missing key all give the last argument.
  rules["personal_method"] = choice(doc, "personal_method", {"full"}, "prorate");
  rules["overtime_basis"] = choice(doc, "overtime_basis", {"approved_with_punch"}, "approved");
  rules["bonus_pay_types"] = choice(doc, "bonus_pay_types", {"all"}, "monthly_only");
  rules["bonus_partial_month"] = choice(doc, "bonus_partial_month", {"none", "full"}, "prorate");
  rules["late_bonus_method"] = choice(doc, "late_bonus_method", {"prorate", "full"}, "none");
  rules["absent_bonus_method"] = choice(doc, "absent_bonus_method", {"none", "full"}, "prorate");
  rules["late_early_deduct"] = flag(doc, "late_early_deduct", false);
  rules["absent_deduct"] = flag(doc, "absent_deduct", false);
  const auto stored_affects = doc.find("affects");
  const json affects_doc =
      stored_affects != doc.end() && stored_affects->is_object() ? *stored_affects : json::object();
  json affects = json::object();
  // Walking the leave table rather than the stored object drops unknown keys and gives each leave
  // an entry. A locked leave comes out false even when true is stored.
  for (const auto& leave : kRuleLeaves)
    affects[std::string(leave.key)] = leave.locked ? false : flag(affects_doc, leave.key, leave.default_on);
  rules["affects"] = std::move(affects);
  return rules;
}

}  // namespace veko::payroll
