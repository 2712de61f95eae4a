/*
 * Checks a submitted list of leave types as a whole and then replaces the table with it. Each JSON
 * entry goes through read_type, which fills gaps from fixed defaults or from the stored row with
 * the same code; the set of codes it collects later shows which core types are missing and which
 * stored types are being removed. The deletion check serves both that removal and the editor
 * flags, so screen and save follow the same rules. Templates take a separate path that upserts
 * single rows. Both writing paths can fail after a first write, so they need the caller's
 * transaction.
 */
#include "leave_types/leave_type_save.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text_units.h"

namespace veko::leave_types {
namespace {

// The same six codes as the core leave types, which is why a core type can be given its own code
// as payroll category.
constexpr std::string_view kPayrollCategories[] = {"annual", "sick", "personal", "menstrual", "official", "other"};

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Two to 32 characters starting with a lowercase letter: "a1" passes, while "a", "1a" and "Sick"
// are refused.
bool valid_code(std::string_view c) {
  if (c.size() < 2 || c.size() > 32 || c[0] < 'a' || c[0] > 'z') return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

// Missing, null and non-text members all come back as an empty string, so a caller that must tell
// "not sent" from "sent empty" asks present() first.
std::string trimmed(const OrderedJson& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return std::string(trim_space(it->get_ref<const std::string&>()));
}

// None means "not sent", which lets the caller choose the default through value_or; a value of the
// wrong kind must not fall into that default, so it becomes text that no list contains.
std::optional<std::string> text_member(const OrderedJson& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : std::string("\x01");  // a non-text never matches a mode
}

bool present(const OrderedJson& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && !it->is_null();
}

// Prefixes a refusal with the entry's 1-based place and its label, so it can only be used once the
// label has been read.
struct Numbered {
  std::size_t n;
  std::string label;
  std::string fail(std::string_view what) const { return fmt::format("第 {} 筆（{}）：{}", n, label, what); }
};

// Omitted members follow two rules. The payroll category, the three modes, the document label and
// `enabled` fall back to fixed defaults, while the unit, quota, days, English label, proof rule,
// category and order keep the stored row's values.
Result<LeaveType> read_type(const OrderedJson& raw, std::size_t n, const std::vector<LeaveType>& stored,
                            std::set<std::string>& seen) {
  // An entry that is not an object is read as an empty one, so it is refused at the code check
  // with its place in the list.
  const OrderedJson o = raw.is_object() ? raw : OrderedJson::object();
  LeaveType t;
  t.code = trimmed(o, "code");
  if (!valid_code(t.code)) return fail(fmt::format("第 {} 筆：代碼需為 2～32 個小寫英文、數字或底線，且以英文開頭", n));
  // The insert both detects a duplicate and records the code for save_leave_types, which tests the
  // finished set for missing core types and removed rows.
  if (!seen.insert(t.code).second) return fail(fmt::format("第 {} 筆：代碼 {} 重複", n, t.code));
  t.label = trimmed(o, "label");
  if (t.label.empty() || utf8_chars(t.label) > 20) return fail(fmt::format("第 {} 筆：名稱需填 1～20 個字", n));
  const Numbered at{n, t.label};
  const bool core = is_core_leave_code(t.code);
  t.payroll_as = present(o, "payroll_as") ? trimmed(o, "payroll_as") : "other";
  if (std::find(std::begin(kPayrollCategories), std::end(kPayrollCategories), t.payroll_as) == std::end(kPayrollCategories))
    return fail(at.fail("計薪比照的假別無效"));
  // A core type is always paid as itself: "sick" sent with "annual" is stored as "sick". The
  // submitted value has still been checked above, so an unknown category is refused even here.
  if (core) t.payroll_as = t.code;
  struct Mode {
    const char* key;
    std::string* field;
    std::initializer_list<std::string_view> allowed;
  } modes[] = {{"doc_no_mode", &t.doc_no_mode, {"off", "optional", "required"}},
               {"attachment_mode", &t.attachment_mode, {"off", "optional", "required"}},
               {"delegate_mode", &t.delegate_mode, {"off", "record", "approve"}}};
  // Each entry points at a field of `t`, so the loop writes the mode first and then checks what it
  // wrote; a refusal discards `t` with it.
  for (auto& m : modes) {
    *m.field = text_member(o, m.key).value_or("off");
    if (!one_of(*m.field, m.allowed)) return fail(at.fail(fmt::format("{} 設定無效", m.key)));
  }
  t.doc_no_label = trimmed(o, "doc_no_label");
  // An overlong document label is shortened, not refused as an overlong type label is.
  t.doc_no_label = t.doc_no_label.empty() ? "公文號" : utf8_prefix(t.doc_no_label, 12);
  auto en = o.find("enabled");
  // Only an explicit JSON false disables the type; a missing member, null, 0 or the text "false"
  // leaves it enabled.
  t.enabled = !(en != o.end() && en->is_boolean() && !en->get<bool>());

  const auto before = std::find_if(stored.begin(), stored.end(), [&](const LeaveType& s) { return s.code == t.code; });
  // A code not stored yet falls back to the defaults of LeaveType: unit 0, "unlimited", 0 days, no
  // proof rule, category "leave".
  const LeaveType fallback = before != stored.end() ? *before : LeaveType{};
  // Has three outcomes: the default for a missing or null member, the value for an integer, and
  // none for any other kind such as 30.5 or "30". The caller decides whether none is an error.
  auto integer = [&](const char* key, std::int64_t dflt) -> std::optional<std::int64_t> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return dflt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
  };
  auto min_unit = integer("min_unit_minutes", fallback.min_unit_minutes);
  if (!min_unit || !one_of(std::to_string(*min_unit), {"0", "30", "60", "240", "480"}))
    return fail(at.fail("最小請假單位無效"));
  t.min_unit_minutes = *min_unit;
  t.quota_mode = text_member(o, "quota_mode").value_or(fallback.quota_mode);
  if (!one_of(t.quota_mode, {"unlimited", "statutory_annual", "fixed_annual", "earned"}) ||
      (t.quota_mode == "statutory_annual" && t.code != "annual"))
    return fail(at.fail("額度規則無效（依年資特休只用在特休）"));
  t.default_annual_days = fallback.default_annual_days;
  if (auto d = o.find("default_annual_days"); d != o.end() && !d->is_null()) {
    if (!d->is_number()) return fail(at.fail("固定年額需大於 0、不超過 366 日"));
    t.default_annual_days = d->get<double>();
  }
  // The range 0 to 366 holds for every quota mode, also for a value taken from the stored row, but
  // zero is refused only for "fixed_annual". So 0 days passes with "earned" and 0.5 passes with
  // both.
  if (t.default_annual_days < 0 || t.default_annual_days > 366 ||
      (t.quota_mode == "fixed_annual" && t.default_annual_days <= 0))
    return fail(at.fail("固定年額需大於 0、不超過 366 日"));
  // Sending an empty text clears the stored English label; leaving the member out keeps it.
  t.label_en = present(o, "label_en") ? trimmed(o, "label_en") : fallback.label_en;
  if (utf8_chars(t.label_en) > 40) return fail(at.fail("英文名稱最多 40 個字"));
  t.proof_rule = text_member(o, "proof_rule").value_or(fallback.proof_rule);
  if (!one_of(t.proof_rule, {"none", "doc_or_attachment"})) return fail(at.fail("證明規則無效"));
  // This overrides the submitted modes, even "required", so it has to come after the loop that
  // reads them.
  if (t.proof_rule == "doc_or_attachment") t.doc_no_mode = t.attachment_mode = "optional";
  t.category = text_member(o, "category").value_or(fallback.category);
  if (!one_of(t.category, {"leave", "official_trip"}) || (core && t.category != "leave"))
    return fail(at.fail("類別無效（核心假別只能是請假）"));
  // Runs after the category check, which has already refused this category for core types, so the
  // payroll category fixed for them above stays intact.
  if (t.category == "official_trip") t.payroll_as = "official";
  auto sort = integer("sort_order", before != stored.end() ? fallback.sort_order : static_cast<std::int64_t>(n) * 10);
  // A new third entry gets 30, and a stored type keeps its order when none is sent. A value that
  // is not an integer also gives the place times ten, even for a stored type; the result is
  // clamped to 0 to 10000.
  t.sort_order = std::clamp<std::int64_t>(sort.value_or(static_cast<std::int64_t>(n) * 10), 0, 10000);
  // Derived from the code alone; a submitted "builtin" is ignored.
  t.builtin = core;
  return t;
}

Result<void> insert_type(db::Connection& conn, const LeaveType& t) {
  // The arguments must stay in the order of kLeaveTypeColumns, because the placeholders are
  // matched to the columns by position.
  VEKO_TRY(conn.execute(fmt::format("INSERT INTO attendance_leave_types({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,"
                                    "?12,?13,?14,?15,?16)",
                                    kLeaveTypeColumns),
                        t.code, t.label, t.payroll_as, t.enabled, t.builtin, t.sort_order, t.doc_no_mode, t.doc_no_label,
                        t.attachment_mode, t.delegate_mode, t.min_unit_minutes, t.quota_mode, t.default_annual_days,
                        t.label_en, t.proof_rule, t.category));
  return {};
}

}  // namespace

// Uses the member names read_type reads, so the output can be sent back as a list entry; "builtin"
// is the exception, being derived again on save.
OrderedJson leave_type_json(const LeaveType& t) {
  OrderedJson o;
  o["code"] = t.code;
  o["label"] = t.label;
  o["payroll_as"] = t.payroll_as;
  o["enabled"] = t.enabled;
  o["builtin"] = t.builtin;
  o["sort_order"] = t.sort_order;
  o["doc_no_mode"] = t.doc_no_mode;
  o["doc_no_label"] = t.doc_no_label;
  o["attachment_mode"] = t.attachment_mode;
  o["delegate_mode"] = t.delegate_mode;
  o["min_unit_minutes"] = t.min_unit_minutes;
  o["quota_mode"] = t.quota_mode;
  o["default_annual_days"] = t.default_annual_days;
  o["label_en"] = t.label_en;
  o["proof_rule"] = t.proof_rule;
  o["category"] = t.category;
  return o;
}

// Counts a request in any state, since the query filters on the leave type alone.
Result<bool> leave_type_used(db::Connection& conn, std::string_view code) {
  VEKO_TRY_ASSIGN(auto v, conn.query_value<std::int64_t>(
                              "SELECT EXISTS(SELECT 1 FROM attendance_leave_requests WHERE leave_type=?1)", code));
  return v != 0;
}

// The checks run from core type to recorded use to approval workflows, and the first one that
// applies gives the reason.
Result<std::optional<std::string>> check_leave_type_deletable(db::Connection& conn, const LeaveType& t) {
  if (t.builtin || is_core_leave_code(t.code)) return std::optional<std::string>("核心假別不能刪除，只能停用");
  VEKO_TRY_ASSIGN(bool used, leave_type_used(conn, t.code));
  VEKO_TRY_ASSIGN(auto balances, conn.query_value<std::int64_t>(
                                     "SELECT EXISTS(SELECT 1 FROM attendance_leave_balances WHERE leave_type=?1)", t.code));
  bool grants = false;
  if (t.code == "comp_off") {
    // The query names no leave type: a single row in the grants table blocks the deletion of
    // "comp_off".
    VEKO_TRY_ASSIGN(auto g, conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM attendance_comp_grants)"));
    grants = g != 0;
  }
  if (used || balances || grants)
    return std::optional<std::string>(fmt::format("「{}」已有人請過或設了額度，不能刪除，只能停用", t.label));
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT name, leave_types FROM approval_workflows ORDER BY id"));
  std::optional<std::string> flow;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    // Keeps the first matching workflow by id; later rows are passed over.
    if (flow) return;
    const std::string list = r.text(1);
    std::size_t start = 0;
    // Walks the comma-separated codes and compares whole trimmed items. For "sick, comp_off" the
    // first comma is at 4, the next item starts at 5 and is trimmed to "comp_off". At the last
    // item `comma` is npos, and substr cuts the oversized length to the rest of the text.
    while (start <= list.size()) {
      const auto comma = list.find(',', start);
      if (trim_space(std::string_view(list).substr(start, comma - start)) == t.code) {
        flow = r.text(0);
        return;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }));
  if (flow) return std::optional<std::string>(fmt::format("簽核流程「{}」指定了「{}」，請先修改流程", *flow, t.label));
  return std::optional<std::string>{};
}

Result<void> save_leave_types(db::Connection& conn, const OrderedJson& types) {
  // Anything but an array counts as an empty list, which then fails the core type check below.
  const OrderedJson list = types.is_array() ? types : OrderedJson::array();
  if (list.size() > 60) return fail("假別最多 60 種");
  VEKO_TRY_ASSIGN(auto stored, list_leave_types(conn));
  std::vector<LeaveType> next;
  std::set<std::string> seen;
  for (const auto& raw : list) {
    // Every accepted entry is appended, so the size plus one is the entry's 1-based place in the
    // submitted list.
    VEKO_TRY_ASSIGN(auto t, read_type(raw, next.size() + 1, stored, seen));
    const auto before = std::find_if(stored.begin(), stored.end(), [&](const LeaveType& s) { return s.code == t.code; });
    // Requests refer to the type by code, so a category change would also reclassify those already
    // made; it is allowed only while there are none.
    if (before != stored.end() && before->category != t.category) {
      VEKO_TRY_ASSIGN(bool used, leave_type_used(conn, t.code));
      if (used) return fail(fmt::format("「{}」已有人請過，不能改類別", t.label));
    }
    next.push_back(std::move(t));
  }
  for (std::string_view core : {"annual", "sick", "personal", "menstrual", "official", "other"})
    if (!seen.contains(std::string(core)))
      return fail(fmt::format("核心假別 {} 不能刪除，只能停用", builtin_leave_label(core)));
  // A stored code absent from the submitted list is a deletion and must pass the same check the
  // editor flags show.
  for (const auto& s : stored) {
    if (seen.contains(s.code)) continue;
    VEKO_TRY_ASSIGN(auto block, check_leave_type_deletable(conn, s));
    if (block) return fail(*block);
  }
  if (std::none_of(next.begin(), next.end(), [](const LeaveType& t) { return t.enabled; }))
    return fail("至少要啟用一種假別");
  // All refusals lie above this line. A failed insert below returns with the old rows already
  // deleted, so the caller must roll back its transaction.
  VEKO_TRY(conn.execute("DELETE FROM attendance_leave_types"));
  for (const auto& t : next) VEKO_TRY(insert_type(conn, t));
  return {};
}

const std::vector<LeaveTemplate>& leave_templates() {
  // The values are positional in the field order of LeaveTemplate, ending with days, minimum unit
  // and sort order: "prenatal" has 7 days, 60 minutes and place 68. The list is built once, so
  // references to it stay valid.
  static const std::vector<LeaveTemplate> list = {
      {"marriage", "婚假", "婚假", "official", "fixed_annual", "optional", "8 日，工資照給（勞工請假規則第 2 條）", "leave", 8, 0, 65},
      {"bereavement", "喪假", "喪假", "official", "unlimited", "optional",
       "依親等 8／6／3 日，工資照給（勞工請假規則第 3 條）；天數依親等由審核人確認", "leave", 0, 0, 66},
      {"maternity", "產假", "產假", "official", "unlimited", "optional",
       "分娩前後 8 星期（含假日連續計算）；受僱滿 6 個月全薪，未滿 6 個月減半發給，減半時請在薪資另加調整（勞基法第 50 條）",
       "leave", 0, 480, 67},
      {"prenatal", "產檢假", "產檢假", "official", "fixed_annual", "optional", "每次妊娠 7 日，工資照給（性別平等工作法第 15 條）",
       "leave", 7, 60, 68},
      {"paternity", "陪產檢及陪產假", "陪產假", "official", "fixed_annual", "optional",
       "每次配偶妊娠 7 日，工資照給（性別平等工作法第 15 條）", "leave", 7, 60, 69},
      {"family_care", "家庭照顧假", "家庭照顧假", "personal", "fixed_annual", "off", "全年 7 日，併入事假計算（性別平等工作法第 20 條）",
       "leave", 7, 60, 70},
      {"business_trip", "公出", "公差", "official", "unlimited", "optional", "因公在外上班（含出差），工資照給、計入實到日",
       "official_trip", 0, 0, 55},
      {"comp_off", "補休", "補休", "official", "earned", "off", "加班換補休，核發多少才能請多少（勞基法第 32-1 條）", "leave", 0, 0,
       60},
  };
  return list;
}

Result<std::size_t> enable_leave_templates(db::Connection& conn, const std::vector<std::string>& codes) {
  std::size_t written = 0;
  for (const auto& code : codes) {
    const auto& list = leave_templates();
    auto tpl = std::find_if(list.begin(), list.end(), [&](const LeaveTemplate& t) { return t.code == code; });
    // Codes handled before an unknown one may already be written, so this failure too relies on
    // the caller's rollback.
    if (tpl == list.end()) return fail("範本不存在");
    VEKO_TRY_ASSIGN(auto existing, leave_type_by_code(conn, code));
    // An enabled type keeps its settings and is not counted; this also makes a code repeated in
    // `codes` harmless.
    if (existing && existing->enabled) continue;
    // A stored label survives only if it equals the template's alternative: "陪產假" stays, while any
    // other label of "paternity" becomes "陪產檢及陪產假".
    const std::string label = existing && existing->label == tpl->alt_label ? existing->label : std::string(tpl->label);
    // The literals fill the remaining columns of a new row only. On a conflict the columns not
    // listed in the update, such as sort_order, label_en, delegate_mode and proof_rule, keep their
    // stored values.
    VEKO_TRY(conn.execute(
        fmt::format("INSERT INTO attendance_leave_types({}) VALUES(?1,?2,?3,1,0,?4,'off','公文號',?5,'off',?6,?7,?8,'','none',?9) "
                    "ON CONFLICT(code) DO UPDATE SET label=excluded.label,payroll_as=excluded.payroll_as,enabled=1,"
                    "attachment_mode=excluded.attachment_mode,min_unit_minutes=excluded.min_unit_minutes,"
                    "quota_mode=excluded.quota_mode,default_annual_days=excluded.default_annual_days,"
                    "category=excluded.category",
                    kLeaveTypeColumns),
        code, label, tpl->payroll_as, tpl->sort_order, tpl->attachment_mode, tpl->min_unit_minutes, tpl->quota_mode,
        tpl->days, tpl->category));
    ++written;
  }
  return written;
}

Result<OrderedJson> leave_type_flags(db::Connection& conn, const LeaveType& t) {
  OrderedJson o = leave_type_json(t);
  VEKO_TRY_ASSIGN(auto block, check_leave_type_deletable(conn, t));
  // The same test save_leave_types applies to a category change, so the flag matches what a save
  // would refuse.
  VEKO_TRY_ASSIGN(bool used, leave_type_used(conn, t.code));
  o["delete_block"] = block ? OrderedJson(*block) : OrderedJson(nullptr);
  o["category_locked"] = used;
  return o;
}

}  // namespace veko::leave_types
