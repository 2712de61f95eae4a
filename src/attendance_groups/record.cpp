/*
 * Turns attendance group lists into JSON text and back, and puts them in list order. Parsing runs
 * from the text through a strict JSON parse to read_group, which pulls out fields with an Element
 * and stops at the first one that is missing or of the wrong type, so a single bad group fails the
 * whole list. Writing goes the other way through attendance_group_value, whose keys have to match
 * the ones read_group asks for. Device keys from a table column or a request take a separate,
 * lenient path that drops bad input instead of failing.
 */
#include "attendance_groups/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/text_units.h"

namespace veko::attendance_groups {
namespace {

// Holds a reference, so the JSON object must outlive it. The scalar readers write to `out` only on
// success, which lets an absent optional field keep the value the struct already has.
class Element {
 public:
  explicit Element(const OrderedJson& obj) : obj_(obj) {}

  // Null means the key is absent; a key holding JSON null gives a non-null pointer. An optional
  // field sent as null therefore fails its type check and does not fall back to its default.
  const OrderedJson* find(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  static std::unexpected<Error> missing(const char* key) { return fail(fmt::format("missing field `{}`", key)); }
  static std::unexpected<Error> bad(const char* key, std::string_view expected) {
    return fail(fmt::format("invalid type for field `{}`, expected {}", key, expected));
  }

  // In nlohmann json is_number_integer() is true for unsigned values too, so the unsigned case
  // must be handled first. Floats such as 1.0 are refused.
  template <class Int>
  Result<void> integer(const char* key, Int& out, bool required) const {
    const OrderedJson* v = find(key);
    if (!v) return required ? Result<void>(missing(key)) : Result<void>();
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      // With a 32-bit Int, 2147483647 passes and 2147483648 is refused. Without this test the cast
      // below would change the value silently.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return bad(key, "an integer in range");
      out = static_cast<Int>(u);
      return {};
    }
    if (!v->is_number_integer()) return bad(key, "an integer");
    const auto i = v->get<std::int64_t>();
    // Only a type narrower than 64 bits can fail here; for std::int64_t both comparisons are false
    // whatever the value.
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
      return bad(key, "an integer in range");
    out = static_cast<Int>(i);
    return {};
  }
  Result<void> boolean(const char* key, bool& out, bool required) const {
    const OrderedJson* v = find(key);
    if (!v) return required ? Result<void>(missing(key)) : Result<void>();
    if (!v->is_boolean()) return bad(key, "a boolean");
    out = v->get<bool>();
    return {};
  }
  Result<void> text(const char* key, std::string& out, bool required) const {
    const OrderedJson* v = find(key);
    if (!v) return required ? Result<void>(missing(key)) : Result<void>();
    if (!v->is_string()) return bad(key, "a string");
    out = v->get<std::string>();
    return {};
  }
  // The key is required, and one bad element fails the field. Order and duplicates are kept as
  // written.
  Result<void> ids(const char* key, std::vector<std::int64_t>& out) const {
    const OrderedJson* v = find(key);
    if (!v) return missing(key);
    if (!v->is_array()) return bad(key, "a sequence of integers");
    out.clear();
    for (const auto& e : *v) {
      // An unsigned value above INT64_MAX must not slip into the signed branch, hence the second
      // test there; it ends as a type error.
      if (e.is_number_unsigned() && e.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        out.push_back(static_cast<std::int64_t>(e.get<std::uint64_t>()));
      else if (e.is_number_integer() && !e.is_number_unsigned())
        out.push_back(e.get<std::int64_t>());
      else
        return bad(key, "a sequence of integers");
    }
    return {};
  }
  Result<void> texts(const char* key, std::vector<std::string>& out) const {
    const OrderedJson* v = find(key);
    if (!v) return missing(key);
    if (!v->is_array()) return bad(key, "a sequence of strings");
    out.clear();
    for (const auto& e : *v) {
      if (!e.is_string()) return bad(key, "a sequence of strings");
      out.push_back(e.get<std::string>());
    }
    return {};
  }

 private:
  const OrderedJson& obj_;
};

Result<AttendanceGroup> read_group(const OrderedJson& v) {
  if (!v.is_object()) return fail("invalid type: expected struct AttendanceGroup");
  Element e(v);
  AttendanceGroup g;
  VEKO_TRY(e.integer("id", g.id, true));
  VEKO_TRY(e.text("name", g.name, true));
  VEKO_TRY(e.integer("sort_order", g.sort_order, true));
  VEKO_TRY(e.boolean("is_default", g.is_default, true));
  VEKO_TRY(e.text("scope_mode", g.scope_mode, true));
  VEKO_TRY(e.ids("dept_ids", g.dept_ids));
  VEKO_TRY(e.ids("pos_ids", g.pos_ids));
  VEKO_TRY(e.ids("include_person_ids", g.include_person_ids));
  VEKO_TRY(e.ids("exclude_person_ids", g.exclude_person_ids));
  VEKO_TRY(e.integer("plan_family", g.plan_family, true));
  VEKO_TRY(e.integer("plan_version_id", g.plan_version_id, true));
  VEKO_TRY(e.boolean("punch_card", g.punch_card, true));
  VEKO_TRY(e.boolean("punch_mobile", g.punch_mobile, true));
  VEKO_TRY(e.ids("location_ids", g.location_ids));
  VEKO_TRY(e.texts("device_keys", g.device_keys));
  VEKO_TRY(e.boolean("compliance_enabled", g.compliance_enabled, true));
  VEKO_TRY(e.integer("min_rest_minutes", g.min_rest_minutes, true));
  VEKO_TRY(e.text("min_rest_reason", g.min_rest_reason, true));
  VEKO_TRY(e.integer("max_consecutive_days", g.max_consecutive_days, true));
  VEKO_TRY(e.text("variable_hours", g.variable_hours, true));
  VEKO_TRY(e.text("variable_start", g.variable_start, true));
  // From here on a key may be absent: a payload without `comp_on_expiry` gives "pay" and one
  // without `annual_start_month` gives 1, both from the struct's initialisers.
  VEKO_TRY(e.text("annual_rule", g.annual_rule, false));
  VEKO_TRY(e.integer("annual_start_month", g.annual_start_month, false));
  VEKO_TRY(e.boolean("outing_enabled", g.outing_enabled, false));
  VEKO_TRY(e.integer("outing_week_cap_minutes", g.outing_week_cap_minutes, false));
  VEKO_TRY(e.text("ot_cap_mode", g.ot_cap_mode, false));
  VEKO_TRY(e.integer("ot_cap_minutes", g.ot_cap_minutes, false));
  VEKO_TRY(e.text("ot_cap_action", g.ot_cap_action, false));
  VEKO_TRY(e.integer("after_hours_minutes", g.after_hours_minutes, false));
  VEKO_TRY(e.integer("comp_expiry_months", g.comp_expiry_months, false));
  VEKO_TRY(e.integer("comp_expiry_month", g.comp_expiry_month, false));
  VEKO_TRY(e.text("comp_on_expiry", g.comp_on_expiry, false));
  VEKO_TRY(e.boolean("after_hours_required", g.after_hours_required, false));
  VEKO_TRY(e.boolean("after_hours_full_only", g.after_hours_full_only, false));
  // Absent and null both leave the field unset. Null has to be accepted because
  // attendance_group_value writes it for a group that is not archived.
  if (const OrderedJson* a = e.find("archived_at"); a && !a->is_null()) {
    if (!a->is_string()) return Element::bad("archived_at", "a string or null");
    g.archived_at = a->get<std::string>();
  }
  return g;
}

}  // namespace

// Keeps the order of the text and does not sort, so matching depends on the writer having sorted
// the list, as carry_group_history does. An empty array is valid and gives an empty list.
Result<GroupList> parse_attendance_group(std::string_view text) {
  VEKO_TRY_ASSIGN(auto v, parse_json_strict(text));
  if (!v.is_array()) return fail("invalid type: expected a sequence of attendance groups");
  GroupList out;
  for (const auto& e : v) {
    VEKO_TRY_ASSIGN(auto g, read_group(e));
    out.push_back(std::move(g));
  }
  return out;
}

// list_attendance_groups walks these keys in order and inserts its own entries at `punch_card` and
// `comp_expiry_months`, so moving or renaming a key also changes that page. A field added here
// needs its counterpart in read_group, or it is lost on reading.
OrderedJson attendance_group_value(const AttendanceGroup& g) {
  OrderedJson o = OrderedJson::object();
  o["id"] = g.id;
  o["name"] = g.name;
  o["sort_order"] = g.sort_order;
  o["is_default"] = g.is_default;
  o["scope_mode"] = g.scope_mode;
  o["dept_ids"] = g.dept_ids;
  o["pos_ids"] = g.pos_ids;
  o["include_person_ids"] = g.include_person_ids;
  o["exclude_person_ids"] = g.exclude_person_ids;
  o["plan_family"] = g.plan_family;
  o["plan_version_id"] = g.plan_version_id;
  o["punch_card"] = g.punch_card;
  o["punch_mobile"] = g.punch_mobile;
  o["location_ids"] = g.location_ids;
  o["device_keys"] = g.device_keys;
  o["compliance_enabled"] = g.compliance_enabled;
  o["min_rest_minutes"] = g.min_rest_minutes;
  o["min_rest_reason"] = g.min_rest_reason;
  o["max_consecutive_days"] = g.max_consecutive_days;
  o["variable_hours"] = g.variable_hours;
  o["variable_start"] = g.variable_start;
  o["annual_rule"] = g.annual_rule;
  o["annual_start_month"] = g.annual_start_month;
  o["outing_enabled"] = g.outing_enabled;
  o["outing_week_cap_minutes"] = g.outing_week_cap_minutes;
  o["ot_cap_mode"] = g.ot_cap_mode;
  o["ot_cap_minutes"] = g.ot_cap_minutes;
  o["ot_cap_action"] = g.ot_cap_action;
  o["after_hours_minutes"] = g.after_hours_minutes;
  o["comp_expiry_months"] = g.comp_expiry_months;
  o["comp_expiry_month"] = g.comp_expiry_month;
  o["comp_on_expiry"] = g.comp_on_expiry;
  o["after_hours_required"] = g.after_hours_required;
  o["after_hours_full_only"] = g.after_hours_full_only;
  o["archived_at"] = g.archived_at ? OrderedJson(*g.archived_at) : OrderedJson(nullptr);
  // Keys stay in field order whatever nlohmann would sort: ordered_json keeps insertion.
  return o;
}

std::string attendance_group_to_json(const GroupList& groups) {
  OrderedJson a = OrderedJson::array();
  for (const auto& g : groups) a.push_back(attendance_group_value(g));
  return dump_compact(a);
}

// false sorts before true, which puts the default group last. With (is_default, sort_order, id) of
// (false,2,5), (true,0,1) and (false,0,9) the ids come out as 9, 5, 1. load_attendance_groups asks
// SQL for the same order.
void sort_group_list(GroupList& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const AttendanceGroup& a, const AttendanceGroup& b) {
    return std::tie(a.is_default, a.sort_order, a.id) < std::tie(b.is_default, b.sort_order, b.id);
  });
}

// Skips what is not a string and keeps first occurrences in order: [" A","B","A",3] gives
// ["A","B"]. The duplicate test runs after trimming, so " A" and "A" count as one key.
std::vector<std::string> normalise_device_keys(const OrderedJson& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (!e.is_string()) continue;
    std::string k(trim_space(e.get_ref<const std::string&>()));
    if (k.empty() || std::find(out.begin(), out.end(), k) != out.end()) continue;
    out.push_back(std::move(k));
  }
  return out;
}

// Stricter than normalise_device_keys on mixed content: ["A",3] gives nothing here, while that
// function alone would keep "A". Text that fails to parse also gives the empty list, so a damaged
// column does not stop its group row from loading.
std::vector<std::string> read_device_keys_text(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v) return {};
  // A stored column holding anything but an array of texts reads as empty.
  for (const auto& e : *v)
    if (v->is_array() && !e.is_string()) return {};
  return normalise_device_keys(*v);
}

}  // namespace veko::attendance_groups
