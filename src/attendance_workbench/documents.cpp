#include "attendance_workbench/documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "attendance_engine.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"

namespace veko::attendance_workbench {
namespace {

std::string kind_of(const OrderedJson& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.get<double>());
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  if (v.is_string()) return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
  if (v.is_array()) return "sequence";
  return "map";
}

std::unexpected<Error> invalid_type(const OrderedJson& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

// One object being read as a record of fixed fields.
class Fields {
 public:
  Fields(const OrderedJson& obj, std::initializer_list<std::string_view> names) : obj_(obj), names_(names) {}

  Result<void> refuse_unknown() const {
    for (const auto& [k, v] : obj_.items()) {
      if (std::find(names_.begin(), names_.end(), k) != names_.end()) continue;
      std::string expected;
      for (std::size_t i = 0; i < names_.size(); ++i)
        expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == names_.size() ? " or " : ", "), names_[i]);
      return fail(fmt::format("unknown field `{}`, expected one of {}", k, expected));
    }
    return {};
  }

  const OrderedJson* find(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }

  Result<std::int64_t> integer(std::string_view key, std::optional<std::int64_t> def) const {
    const OrderedJson* v = find(key);
    if (!v) {
      if (def) return *def;
      return fail(fmt::format("missing field `{}`", key));
    }
    return read_i64(*v);
  }

  Result<std::string> text(std::string_view key, std::optional<std::string_view> def) const {
    const OrderedJson* v = find(key);
    if (!v) {
      if (def) return std::string(*def);
      return fail(fmt::format("missing field `{}`", key));
    }
    if (!v->is_string()) return invalid_type(*v, "a string");
    return v->get<std::string>();
  }

  template <class T, class F>
  Result<std::vector<T>> list(std::string_view key, bool required, F&& read_one) const {
    const OrderedJson* v = find(key);
    if (!v) {
      if (!required) return std::vector<T>{};
      return fail(fmt::format("missing field `{}`", key));
    }
    if (!v->is_array()) return invalid_type(*v, "a sequence");
    std::vector<T> out;
    for (const auto& e : *v) {
      VEKO_TRY_ASSIGN(T item, read_one(e));
      out.push_back(std::move(item));
    }
    return out;
  }

  static Result<std::int64_t> read_i64(const OrderedJson& v) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX))
        return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
      return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return invalid_type(v, "i64");
  }

 private:
  const OrderedJson& obj_;
  std::vector<std::string_view> names_;
};

Result<Span> read_span(const OrderedJson& v) {
  if (!v.is_object()) return invalid_type(v, "struct Span");
  Fields f(v, {"start", "end"});  // a span skips unknown keys
  Span s;
  VEKO_TRY_ASSIGN(s.start, f.integer("start", std::nullopt));
  VEKO_TRY_ASSIGN(s.end, f.integer("end", std::nullopt));
  return s;
}

Result<std::string> read_text(const OrderedJson& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<Shift> read_shift(const OrderedJson& v) {
  if (!v.is_object()) return invalid_type(v, "struct Shift");
  Fields f(v, {"name", "segments", "breaks", "flex", "late_grace", "early_grace", "window", "duplicate", "devices",
               "color", "family_id"});
  VEKO_TRY(f.refuse_unknown());
  Shift s;
  VEKO_TRY_ASSIGN(s.name, f.text("name", std::nullopt));
  VEKO_TRY_ASSIGN(s.segments, f.list<Span>("segments", true, read_span));
  VEKO_TRY_ASSIGN(s.breaks, f.list<Span>("breaks", false, read_span));
  VEKO_TRY_ASSIGN(s.flex, f.integer("flex", 0));
  VEKO_TRY_ASSIGN(s.late_grace, f.integer("late_grace", 0));
  VEKO_TRY_ASSIGN(s.early_grace, f.integer("early_grace", 0));
  VEKO_TRY_ASSIGN(s.window, f.integer("window", 120));
  VEKO_TRY_ASSIGN(s.duplicate, f.integer("duplicate", 2));
  VEKO_TRY_ASSIGN(s.devices, f.list<std::string>("devices", false, read_text));
  VEKO_TRY_ASSIGN(s.color, f.text("color", ""));
  if (const OrderedJson* fam = f.find("family_id"); fam && !fam->is_null()) {
    VEKO_TRY_ASSIGN(auto id, Fields::read_i64(*fam));
    s.family_id = id;
  }
  return s;
}

Result<Arrangement> read_arrangement(const OrderedJson& v) {
  if (!v.is_object()) return invalid_type(v, "struct Arrangement");
  Fields f(v, {"day_type", "shifts", "note"});
  VEKO_TRY(f.refuse_unknown());
  Arrangement a;
  VEKO_TRY_ASSIGN(a.day_type, f.text("day_type", std::nullopt));
  VEKO_TRY_ASSIGN(a.shifts, f.list<Shift>("shifts", false, read_shift));
  VEKO_TRY_ASSIGN(a.note, f.text("note", ""));
  return a;
}

Result<Plan> read_plan(const OrderedJson& v) {
  if (!v.is_object()) return invalid_type(v, "struct Plan");
  Fields f(v, {"name", "mode", "days", "cycle_start", "holiday_policy"});
  VEKO_TRY(f.refuse_unknown());
  Plan p;
  VEKO_TRY_ASSIGN(p.name, f.text("name", std::nullopt));
  VEKO_TRY_ASSIGN(p.mode, f.text("mode", std::nullopt));
  VEKO_TRY_ASSIGN(p.days, f.list<Arrangement>("days", true, read_arrangement));
  VEKO_TRY_ASSIGN(p.cycle_start, f.text("cycle_start", std::nullopt));
  VEKO_TRY_ASSIGN(p.holiday_policy, f.text("holiday_policy", "follow"));
  return p;
}

template <class T, class F>
Result<T> from_text(std::string_view text, F&& read) {
  VEKO_TRY_ASSIGN(auto v, parse_json_strict(text));
  return read(v);
}

OrderedJson span_json(const Span& s) {
  OrderedJson o = OrderedJson::object();
  o["start"] = s.start;
  o["end"] = s.end;
  return o;
}



constexpr std::string_view kDayTypes[] = {"work", "auto", "rest", "regular_off", "rest_day", "holiday", "unassigned"};

}  // namespace

Result<Shift> parse_shift(std::string_view text) { return from_text<Shift>(text, read_shift); }
Result<Shift> parse_shift_value(const OrderedJson& value) { return read_shift(value); }
Result<Plan> parse_plan(std::string_view text) { return from_text<Plan>(text, read_plan); }
Result<Plan> parse_plan_value(const OrderedJson& value) { return read_plan(value); }
Result<Arrangement> parse_arrangement(std::string_view text) { return from_text<Arrangement>(text, read_arrangement); }
Result<Arrangement> parse_arrangement_value(const OrderedJson& value) { return read_arrangement(value); }

OrderedJson shift_json(const Shift& s) {
  OrderedJson o = OrderedJson::object();
  o["name"] = s.name;
  o["segments"] = OrderedJson::array();
  for (const auto& x : s.segments) o["segments"].push_back(span_json(x));
  o["breaks"] = OrderedJson::array();
  for (const auto& x : s.breaks) o["breaks"].push_back(span_json(x));
  o["flex"] = s.flex;
  o["late_grace"] = s.late_grace;
  o["early_grace"] = s.early_grace;
  o["window"] = s.window;
  o["duplicate"] = s.duplicate;
  o["devices"] = s.devices;
  o["color"] = s.color;
  if (s.family_id) o["family_id"] = *s.family_id;
  return o;
}

OrderedJson arrangement_json(const Arrangement& a) {
  OrderedJson o = OrderedJson::object();
  o["day_type"] = a.day_type;
  o["shifts"] = OrderedJson::array();
  for (const auto& s : a.shifts) o["shifts"].push_back(shift_json(s));
  o["note"] = a.note;
  return o;
}

OrderedJson plan_json(const Plan& p) {
  OrderedJson o = OrderedJson::object();
  o["name"] = p.name;
  o["mode"] = p.mode;
  o["days"] = OrderedJson::array();
  for (const auto& d : p.days) o["days"].push_back(arrangement_json(d));
  o["cycle_start"] = p.cycle_start;
  o["holiday_policy"] = p.holiday_policy;
  return o;
}

std::string write_shift_json(const Shift& s) { return dump_compact(shift_json(s)); }
std::string write_plan_json(const Plan& p) { return dump_compact(plan_json(p)); }
std::string write_arrangement_json(const Arrangement& a) { return dump_compact(arrangement_json(a)); }

std::optional<std::string> validate_arrangement(const Arrangement& a) {
  if (std::find(std::begin(kDayTypes), std::end(kDayTypes), a.day_type) == std::end(kDayTypes))
    return "日別無效";
  if (utf8_chars(a.note) > 100) return "排班備註最多 100 個字";
  const bool working = a.day_type == "work" || a.day_type == "auto";
  const std::size_t n = a.shifts.size();
  if (working ? (n < 1 || n > 4) : n != 0) return "工作日需選擇 1～4 個班別，休息日不得帶入班別";
  for (const auto& s : a.shifts)
    if (auto bad = attendance::validate_shift_definition(s)) return bad;
  if (a.day_type == "work") {
    for (std::size_t i = 1; i < n; ++i) {
      const Shift& prev = a.shifts[i - 1];
      if (a.shifts[i].segments.front().start < prev.segments.back().end + prev.flex)
        return "同一天的不同班次不得重疊，請依開始時間排列";
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_plan(const Plan& p) {
  if (trim_space(p.name).empty() || utf8_chars(p.name) > 40) return "方案名稱需為 1～40 個字";
  if (p.mode != "fixed" && p.mode != "rotation" && p.mode != "smart" && p.mode != "free") return "班表制度無效";
  if (p.holiday_policy != "rest" && p.holiday_policy != "follow") return "假日處理方式無效";
  const std::size_t n = p.days.size();
  if (p.mode == "rotation") {
    if (auto d = validate_schedule_date(p.cycle_start); !d) return d.error().message;
    if (n < 1 || n > 62) return "輪班週期需為 1～62 天";
  } else if (p.mode == "free") {
    if (n != 0 && n != 7) return "自由排班格式無效";
  } else if (n != 7) {
    return "每週班表需完整設定週一至週日";
  }
  for (const auto& d : p.days)
    if (auto bad = validate_arrangement(d)) return bad;
  return std::nullopt;
}

Result<NaiveDate> validate_schedule_date(std::string_view text) {
  auto d = parse_date_with(text, "%Y-%m-%d");
  if (!d) return fail("日期格式請使用 YYYY-MM-DD");
  if (write_date(*d) != text || d->year() < 2000 || d->year() > 2100) return fail("日期需介於 2000～2100 年");
  return *d;
}

std::optional<std::int64_t> clock_text_minutes(std::string_view text) {
  auto t = parse_time_with(text, "%H:%M");
  if (!t) t = parse_time_with(text, "%H:%M:%S");
  if (!t) return std::nullopt;
  return static_cast<std::int64_t>(t->hour()) * 60 + t->minute();
}

bool is_mobile_punch_source(std::string_view source) { return source == "mobile_gps" || source == "mobile_ip"; }

Result<EffectiveFloor> earliest_effective_date(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto month, conn.query_optional<std::optional<std::string>>(
                                  "SELECT MAX(month) FROM attendance_period_closes WHERE status='closed'"));
  EffectiveFloor floor;
  if (!month || !*month) return floor;
  floor.closed_through_month = **month;
  const std::string& m = **month;
  const auto dash = m.find('-');
  if (dash == std::string::npos) return floor;
  int y = 0;
  unsigned mo = 0;
  const auto [ye, yc] = std::from_chars(m.data(), m.data() + dash, y);
  const auto [me, mc] = std::from_chars(m.data() + dash + 1, m.data() + m.size(), mo);
  if (yc != std::errc() || ye != m.data() + dash || mc != std::errc() || me != m.data() + m.size()) return floor;
  auto first = mo == 12 ? date_from_ymd(y + 1, 1, 1) : date_from_ymd(y, mo + 1, 1);
  if (first) floor.min_effective_from = write_date(*first);
  return floor;
}

Result<NaiveDate> check_effective_after_close(db::Connection& conn, std::string_view date_text) {
  VEKO_TRY_ASSIGN(NaiveDate date, validate_schedule_date(date_text));
  VEKO_TRY_ASSIGN(EffectiveFloor floor, earliest_effective_date(conn));
  if (floor.closed_through_month && date_text.substr(0, 7) <= *floor.closed_through_month)
    return fail(fmt::format("生效日不得落於或早於已月結月份（{}），請選擇 {}（含）之後的日期",
                            *floor.closed_through_month, floor.min_effective_from.value_or("")));
  return date;
}

}  // namespace veko::attendance_workbench
