/*
 * Reads shifts, arrangements, plans, assignments and edit batches from JSON, writes the first
 * three back and checks their rules. Reading and checking are separate steps: the parsers look at
 * field names, types and integer ranges, while the validate functions hold the rules, and the
 * cached plan parser does both. Records may be objects or arrays of fields in order, and nested
 * readers are passed down as callbacks, so the first error ends the whole parse. Further helpers
 * compute working time, look up a day in a window and keep effective dates after the closed
 * months.
 */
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
  // The unsigned test must come before the integer test: nlohmann's is_number_integer() is also
  // true for unsigned values, and a very large one would then be printed as negative.
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  if (v.is_string()) return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
  if (v.is_array()) return "sequence";
  return "map";
}

std::unexpected<Error> invalid_type(const OrderedJson& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

// The array form of a record: its elements are the fields in order. Fields
// after `required` have defaults and may be left out.
Result<OrderedJson> record_from_array(const OrderedJson& v, std::string_view record,
                                      std::initializer_list<std::string_view> names, std::size_t required) {
  // A Span needs exactly 2 elements, a Shift takes 2 to 11; surplus elements are refused, not
  // ignored.
  if (v.size() < required || v.size() > names.size())
    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, names.size()));
  OrderedJson obj = OrderedJson::object();
  std::size_t i = 0;
  for (auto name : names) {
    // Fields left off the end get no key, so the readers see them as missing and apply their
    // defaults.
    if (i == v.size()) break;
    obj[std::string(name)] = v[i++];
  }
  return obj;
}

// One object being read as a record of fixed fields.
class Fields {
 public:
  // Keeps a reference to the object, which must outlive this reader, but copies the names, since
  // the array behind an initializer list is temporary.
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

  // Null means the key is absent. A key that holds JSON null is returned as a value, so the caller
  // decides whether null counts as missing.
  const OrderedJson* find(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }

  // The default stands in only for an absent key; a present null fails in read_i64(), so a null
  // flex is an error and not 0.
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

  // read_one turns one element into a Result; the first element that fails ends the read, and the
  // items before it are dropped.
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

  static Result<std::uint32_t> read_u32(const OrderedJson& v) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > UINT32_MAX) return fail(fmt::format("invalid value: integer `{}`, expected u32", u));
      return static_cast<std::uint32_t>(u);
    }
    // The nlohmann parser stores non-negative integers as unsigned, so a signed one from parsed
    // text is negative. A value built in code from a signed int is refused here even when it is
    // positive.
    if (v.is_number_integer()) return fail(fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
    return invalid_type(v, "u32");
  }

  static Result<std::int64_t> read_i64(const OrderedJson& v) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      // Compared while still unsigned, since 9223372036854775808 would turn negative in the cast.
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

// Reads `v` (object or array form) as the record: `obj` names the object.
#define VEKO_RECORD(v, obj, record, required, ...)                                        \
  OrderedJson obj##_storage;                                                               \
  if ((v).is_array()) {                                                                    \
    VEKO_TRY_ASSIGN(obj##_storage, record_from_array((v), record, {__VA_ARGS__}, required)); \
  } else if (!(v).is_object()) {                                                           \
    return invalid_type((v), "struct " record);                                            \
  }                                                                                        \
  const OrderedJson& obj = (v).is_array() ? obj##_storage : (v);                           \
  Fields f(obj, {__VA_ARGS__})

Result<Span> read_span(const OrderedJson& v) {
  VEKO_RECORD(v, o, "Span", 2, "start", "end");  // a span skips unknown keys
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
  VEKO_RECORD(v, o, "Shift", 2, "name", "segments", "breaks", "flex", "late_grace", "early_grace", "window",
              "duplicate", "devices", "color", "family_id");
  // Runs before any field is read, so a misspelled late_grace is reported instead of quietly
  // becoming 0.
  VEKO_TRY(f.refuse_unknown());
  Shift s;
  VEKO_TRY_ASSIGN(s.name, f.text("name", std::nullopt));
  VEKO_TRY_ASSIGN(s.segments, f.list<Span>("segments", true, read_span));
  VEKO_TRY_ASSIGN(s.breaks, f.list<Span>("breaks", false, read_span));
  VEKO_TRY_ASSIGN(s.flex, f.integer("flex", 0));
  VEKO_TRY_ASSIGN(s.late_grace, f.integer("late_grace", 0));
  VEKO_TRY_ASSIGN(s.early_grace, f.integer("early_grace", 0));
  // Window and duplicate have defaults other than 0, so a missing key differs from a written 0.
  VEKO_TRY_ASSIGN(s.window, f.integer("window", 120));
  VEKO_TRY_ASSIGN(s.duplicate, f.integer("duplicate", 2));
  VEKO_TRY_ASSIGN(s.devices, f.list<std::string>("devices", false, read_text));
  VEKO_TRY_ASSIGN(s.color, f.text("color", ""));
  // Absent and null both leave family_id empty.
  if (const OrderedJson* fam = f.find("family_id"); fam && !fam->is_null()) {
    VEKO_TRY_ASSIGN(auto id, Fields::read_i64(*fam));
    s.family_id = id;
  }
  return s;
}

Result<Arrangement> read_arrangement(const OrderedJson& v) {
  VEKO_RECORD(v, o, "Arrangement", 1, "day_type", "shifts", "note");
  VEKO_TRY(f.refuse_unknown());
  Arrangement a;
  VEKO_TRY_ASSIGN(a.day_type, f.text("day_type", std::nullopt));
  // Shifts may be missing here even on a working day; validate_arrangement() decides whether their
  // number fits the day type.
  VEKO_TRY_ASSIGN(a.shifts, f.list<Shift>("shifts", false, read_shift));
  VEKO_TRY_ASSIGN(a.note, f.text("note", ""));
  return a;
}

Result<Plan> read_plan(const OrderedJson& v) {
  VEKO_RECORD(v, o, "Plan", 4, "name", "mode", "days", "cycle_start", "holiday_policy");
  VEKO_TRY(f.refuse_unknown());
  Plan p;
  VEKO_TRY_ASSIGN(p.name, f.text("name", std::nullopt));
  VEKO_TRY_ASSIGN(p.mode, f.text("mode", std::nullopt));
  VEKO_TRY_ASSIGN(p.days, f.list<Arrangement>("days", true, read_arrangement));
  // Required in every mode, though validate_plan() checks the date only for rotation.
  VEKO_TRY_ASSIGN(p.cycle_start, f.text("cycle_start", std::nullopt));
  VEKO_TRY_ASSIGN(p.holiday_policy, f.text("holiday_policy", "follow"));
  return p;
}

// Absent and null give the same empty result, unlike Fields::text(), which refuses null.
Result<std::optional<std::string>> read_optional_text(const Fields& f, std::string_view key) {
  const OrderedJson* v = f.find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid_type(*v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<Assignment> read_assignment(const OrderedJson& v) {
  // The array form needs all six elements, so an empty "to" must be written there as null; the
  // object form may leave it out.
  VEKO_RECORD(v, o, "Assignment", 6, "user_nos", "plan_id", "from", "to", "revision", "reason");
  VEKO_TRY(f.refuse_unknown());
  Assignment a;
  VEKO_TRY_ASSIGN(a.user_nos, f.list<std::uint32_t>("user_nos", true, Fields::read_u32));
  // null, like 0, removes the personal plan
  if (const OrderedJson* plan = f.find("plan_id"); plan && plan->is_null()) {
    a.plan_id = 0;
  } else {
    // A missing plan_id is still an error, so a removal has to be stated by null or 0.
    VEKO_TRY_ASSIGN(a.plan_id, f.integer("plan_id", std::nullopt));
  }
  VEKO_TRY_ASSIGN(a.from, f.text("from", std::nullopt));
  VEKO_TRY_ASSIGN(a.to, read_optional_text(f, "to"));
  VEKO_TRY_ASSIGN(a.revision, f.integer("revision", std::nullopt));
  VEKO_TRY_ASSIGN(a.reason, f.text("reason", std::nullopt));
  return a;
}

Result<DayEdit> read_day_edit(const OrderedJson& v) {
  VEKO_RECORD(v, o, "DayEdit", 2, "user_no", "date", "arrangement");
  VEKO_TRY(f.refuse_unknown());
  DayEdit e;
  const OrderedJson* no = f.find("user_no");
  if (!no) return fail("missing field `user_no`");
  VEKO_TRY_ASSIGN(e.user_no, Fields::read_u32(*no));
  VEKO_TRY_ASSIGN(e.date, f.text("date", std::nullopt));
  // Absent and null both leave the edit without an arrangement; a given one goes through the
  // reader that plan days use.
  if (const OrderedJson* a = f.find("arrangement"); a && !a->is_null()) {
    VEKO_TRY_ASSIGN(auto arr, read_arrangement(*a));
    e.arrangement = std::move(arr);
  }
  return e;
}

Result<Batch> read_batch(const OrderedJson& v) {
  VEKO_RECORD(v, o, "Batch", 3, "revision", "edits", "reason");
  VEKO_TRY(f.refuse_unknown());
  Batch b;
  VEKO_TRY_ASSIGN(b.revision, f.integer("revision", std::nullopt));
  // One unreadable edit refuses the whole batch.
  VEKO_TRY_ASSIGN(b.edits, f.list<DayEdit>("edits", true, read_day_edit));
  VEKO_TRY_ASSIGN(b.reason, f.text("reason", std::nullopt));
  return b;
}

#undef VEKO_RECORD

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



// Only work and auto take shifts; the other five must come without any.
constexpr std::string_view kDayTypes[] = {"work", "auto", "rest", "regular_off", "rest_day", "holiday", "unassigned"};

}  // namespace

// The text and value forms share one reader, so they report the same field errors. Neither applies
// the validate rules; the caller has to.
Result<Shift> parse_shift(std::string_view text) { return from_text<Shift>(text, read_shift); }
Result<Shift> parse_shift_value(const OrderedJson& value) { return read_shift(value); }
Result<Plan> parse_plan(std::string_view text) { return from_text<Plan>(text, read_plan); }
Result<Plan> parse_plan_value(const OrderedJson& value) { return read_plan(value); }
Result<Arrangement> parse_arrangement(std::string_view text) { return from_text<Arrangement>(text, read_arrangement); }
Result<Arrangement> parse_arrangement_value(const OrderedJson& value) { return read_arrangement(value); }
Result<Assignment> parse_assignment(std::string_view text) { return from_text<Assignment>(text, read_assignment); }
Result<Assignment> parse_assignment_value(const OrderedJson& value) { return read_assignment(value); }
Result<Batch> parse_batch(std::string_view text) { return from_text<Batch>(text, read_batch); }
Result<Batch> parse_batch_value(const OrderedJson& value) { return read_batch(value); }

namespace {
constexpr std::size_t kPlanCacheEntries = 32;
constexpr std::size_t kPlanCacheMaxPayload = 131072;
// One list per thread, so it needs no lock. An entry pairs the exact payload text with its plan.
thread_local std::vector<std::pair<std::string, Plan>> plan_cache;
}  // namespace

// A hit needs the same text byte for byte; the same plan with other spacing is parsed and stored
// anew. The plan is returned by value, so changes by the caller do not reach the cache.
Result<Plan> parse_plan_cached(std::string_view payload) {
  for (const auto& [text, plan] : plan_cache)
    if (text == payload) return plan;
  VEKO_TRY_ASSIGN(Plan plan, parse_plan(payload));
  // Only plans that pass are stored, which is why a hit can skip this check.
  if (auto bad = validate_plan(plan)) return fail(*bad);
  if (payload.size() <= kPlanCacheMaxPayload) {
    // With 32 entries stored, the next new text empties the list before it goes in. This bounds
    // the memory without tracking which entries are in use.
    if (plan_cache.size() >= kPlanCacheEntries) plan_cache.clear();
    plan_cache.emplace_back(std::string(payload), plan);
  }
  return plan;
}

std::size_t plan_cache_entries() { return plan_cache.size(); }

// Subtracts from the segments the part of each break that lies inside them: 540 to 1080 with a
// break of 720 to 780 gives 540 - 60 = 480.
std::int64_t shift_work_minutes(const Shift& s) {
  std::int64_t work = 0, breaks = 0;
  for (const auto& seg : s.segments) work += std::max<std::int64_t>(0, seg.end - seg.start);
  for (const auto& b : s.breaks)
    for (const auto& seg : s.segments) {
      const std::int64_t overlap = std::min(b.end, seg.end) - std::max(b.start, seg.start);
      // A negative overlap means that the two do not meet; adding it would lengthen the work.
      if (overlap >= 0) breaks += overlap;
    }
  return std::max<std::int64_t>(0, work - breaks);
}

// Cuts the breaks out one after another, each working on the pieces the one before it left: 540 to
// 1080 with a break of 720 to 780 gives 540 to 720 and 780 to 1080. The pieces keep the segment
// order, which leave_intervals() relies on when it counts working minutes.
std::vector<Span> shift_work_pieces(const Shift& shift) {
  std::vector<Span> out;
  for (const auto& seg : shift.segments) {
    std::vector<Span> pieces{seg};
    for (const auto& b : shift.breaks) {
      std::vector<Span> next;
      for (const auto& p : pieces) {
        if (b.end <= p.start || b.start >= p.end) {
          next.push_back(p);
          continue;
        }
        // A break inside the piece leaves both sides; one over the whole piece meets neither
        // condition and removes it.
        if (b.start > p.start) next.push_back({p.start, b.start});
        if (b.end < p.end) next.push_back({b.end, p.end});
      }
      pieces = std::move(next);
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

// The slots hold one place per date, counted from first. Null stands alike for no slots, a date
// outside them and an empty place. Any other result points into the slots and is valid only while
// they stay unchanged.
const Arrangement* DayWindow::day_on(NaiveDate date) const {
  if (!slots) return nullptr;
  const std::int64_t index = static_cast<std::int64_t>(date.days) - first.days;
  if (index < 0 || index >= static_cast<std::int64_t>(slots->size())) return nullptr;
  const auto& slot = (*slots)[static_cast<std::size_t>(index)];
  return slot ? &*slot : nullptr;
}

// Writes the fields in the order that the array form uses, defaults included, so the result does
// not depend on the defaults of the reader.
OrderedJson shift_json(const Shift& s) {
  OrderedJson o = OrderedJson::object();
  o["name"] = s.name;
  // Set before the loop, so a shift without segments gets an empty array and not a missing key,
  // which read_shift() would refuse.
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
  // Left out when empty, which read_shift() reads back as empty.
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
  // Candidates of an auto day may overlap, because choose_auto_shift() picks at most one of them.
  if (a.day_type == "work") {
    for (std::size_t i = 1; i < n; ++i) {
      const Shift& prev = a.shifts[i - 1];
      // The flex of the earlier shift counts as its time: an end of 720 with flex 30 lets the next
      // start at 750, but not at 749. Each shift must have a segment by now, since front() and
      // back() are undefined on an empty list.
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
  // The number of days depends on the mode: 1 to 62 for rotation, none or 7 for free, exactly 7
  // for fixed and smart.
  if (p.mode == "rotation") {
    if (auto d = validate_schedule_date(p.cycle_start); !d) return d.error().message;
    if (n < 1 || n > 62) return "輪班週期需為 1～62 天";
  } else if (p.mode == "free") {
    if (n != 0 && n != 7) return "自由排班格式無效";
  } else if (n != 7) {
    return "每週班表需完整設定週一至週日";
  }
  // Comes last, so an error in the plan itself is reported before one in a day.
  for (const auto& d : p.days)
    if (auto bad = validate_arrangement(d)) return bad;
  return std::nullopt;
}

Result<NaiveDate> validate_schedule_date(std::string_view text) {
  auto d = parse_date_with(text, "%Y-%m-%d");
  if (!d) return fail("日期格式請使用 YYYY-MM-DD");
  // Writing the date back and comparing refuses other spellings the parser may accept, so later
  // code can rely on the text form.
  if (write_date(*d) != text || d->year() < 2000 || d->year() > 2100) return fail("日期需介於 2000～2100 年");
  return *d;
}

// Takes times with or without seconds and drops the seconds: 17:30:45 gives 1050. Other text gives
// nothing, which place_overtime() turns into an error and overtime_window_end() into a fallback.
std::optional<std::int64_t> clock_text_minutes(std::string_view text) {
  auto t = parse_time_with(text, "%H:%M");
  if (!t) t = parse_time_with(text, "%H:%M:%S");
  if (!t) return std::nullopt;
  return static_cast<std::int64_t>(t->hour()) * 60 + t->minute();
}

bool is_mobile_punch_source(std::string_view source) { return source == "mobile_gps" || source == "mobile_ip"; }

Result<EffectiveFloor> earliest_effective_date(db::Connection& conn) {
  // MAX over no rows gives one row holding NULL, hence the optional inside the optional. The
  // largest text is the latest month only while months are stored as zero-padded year and month.
  VEKO_TRY_ASSIGN(auto month, conn.query_optional<std::optional<std::string>>(
                                  "SELECT MAX(month) FROM attendance_period_closes WHERE status='closed'"));
  EffectiveFloor floor;
  if (!month || !*month) return floor;
  floor.closed_through_month = **month;
  const std::string& m = **month;
  const auto dash = m.find('-');
  // An unreadable month still returns closed_through_month, only without the earliest date.
  if (dash == std::string::npos) return floor;
  int y = 0;
  unsigned mo = 0;
  const auto [ye, yc] = std::from_chars(m.data(), m.data() + dash, y);
  const auto [me, mc] = std::from_chars(m.data() + dash + 1, m.data() + m.size(), mo);
  // from_chars() stops at the first foreign character without an error, so the end pointers are
  // compared to refuse trailing text.
  if (yc != std::errc() || ye != m.data() + dash || mc != std::errc() || me != m.data() + m.size()) return floor;
  // The first day after the closed month; month 12 rolls over into January of the next year.
  auto first = mo == 12 ? date_from_ymd(y + 1, 1, 1) : date_from_ymd(y, mo + 1, 1);
  if (first) floor.min_effective_from = write_date(*first);
  return floor;
}

Result<NaiveDate> check_effective_after_close(db::Connection& conn, std::string_view date_text) {
  // Must come first: the month test below takes the first seven characters and needs the
  // YYYY-MM-DD form.
  VEKO_TRY_ASSIGN(NaiveDate date, validate_schedule_date(date_text));
  VEKO_TRY_ASSIGN(EffectiveFloor floor, earliest_effective_date(conn));
  // Zero-padded months sort correctly as text: with 2024-03 closed, 2024-03-31 is refused and
  // 2024-04-01 passes. With no closed month, every valid date passes.
  if (floor.closed_through_month && date_text.substr(0, 7) <= *floor.closed_through_month)
    return fail(fmt::format("生效日不得落於或早於已月結月份（{}），請選擇 {}（含）之後的日期",
                            *floor.closed_through_month, floor.min_effective_from.value_or("")));
  return date;
}

}  // namespace veko::attendance_workbench
