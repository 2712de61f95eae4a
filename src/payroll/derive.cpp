/*
 * Derives one person's pay lines for a month from recurring items, pay segments and the attendance
 * snapshot. A Deriver first turns each pay segment into a per-minute wage basis, then walks the
 * person's attendance and appends JSON lines for overtime, expired comp time, work pay, leave,
 * bonus and leave payout. The steps share member state, so the order in run() matters: allowances
 * feed the basis, the basis prices the minutes, and leave() gathers the totals that the bonus and
 * the annual leave payout read. An amount that overflows normally ends the derivation with an
 * error naming the person.
 */
#include "payroll/derive.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>
#include <unordered_map>

#include "attendance_reports/day_kind.h"
#include "clock/datetime_text.h"
#include "payroll/money.h"
#include "payroll/tables_parse.h"

namespace veko::payroll {
namespace {

using nlohmann::json;

// Default pattern of overflow(), so a step that passes none, bases() included, reports this text.
constexpr std::string_view kLeaveOverflow = "{} 的加班或請假金額超出整數可表示範圍；已停止試算";

std::string named(std::string_view pattern, std::string_view name) {
  return fmt::format(fmt::runtime(pattern), name);
}

// Separates "absent or not an integer" from a real 0. Unsigned values above INT64_MAX count as
// absent, because the conversion below would otherwise change them.
std::optional<std::int64_t> int_member(const json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}
std::int64_t int_or0(const json& o, std::string_view key) { return int_member(o, key).value_or(0); }
// Missing and negative input both become 0, so a bad row cannot reduce a sum of minutes.
std::int64_t non_negative(const json& o, std::string_view key) { return std::max<std::int64_t>(int_or0(o, key), 0); }
std::string text_member(const json& o, std::string_view key) {
  if (!o.is_object()) return {};
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// The number 1 and the text "true" count as false; a real boolean is required.
bool true_member(const json& o, std::string_view key) {
  if (!o.is_object()) return false;
  const auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Pay per minute is value / divisor, kept as a fraction until minutes and multiplier are known. A
// monthly wage of 36000 over 14400 gives 2.5 a minute. divisor_text shows the same divisor in the
// formulas, so the two must change together.
struct Basis {
  std::string label;
  std::string divisor_text;
  std::int64_t value = 0;
  std::int64_t divisor = 1;
  std::string pay_type;
};

// Days written with one decimal, from minutes of a leave day of `d` minutes.
std::string days_text(std::int64_t minutes, std::int64_t d) {
  // Works in tenths of a day: 720 minutes with d = 480 give 15 tenths, "1.5 日". At -240 minutes
  // the whole part is 0 and would lose the sign, so the minus is written separately: "-0.5 日".
  const auto tenths = mul_div({minutes, 10}, d).value_or(0);
  const auto whole = tenths / 10;
  const auto part = tenths % 10;
  if (part == 0) return fmt::format("{} 日", whole);
  return fmt::format("{}{}.{} 日", tenths < 0 && whole == 0 ? "-" : "", whole, part < 0 ? -part : part);
}

std::string multiplier_text(std::int64_t n, std::int64_t d) {
  return d == 1 ? fmt::format("×{}", n) : fmt::format("×{}/{}", n, d);
}

// The whole field has to be a number from 0 to 255. An empty field or trailing text clears ok and
// yields 0.
std::uint8_t overtime_code_weight(std::string_view field, bool& ok) {
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  ok = ec == std::errc() && p == field.data() + field.size() && v <= 255;
  return ok ? static_cast<std::uint8_t>(v) : 0;
}

// Orders lines by their key. "overtime:20:1:1" weighs 1000 + 10 × 20 + 1 = 1201 and
// "overtime:21:4:3" weighs 1214, so a day's extra pay precedes its longer-hour tiers. Keys outside
// overtime weigh 0 and come first; expired comp time comes last at 2000.
std::int64_t sort_weight(const json& line) {
  const std::string key = text_member(line, "key");
  if (key == "comp_off_expired") return 2000;
  if (!key.starts_with("overtime:")) return 0;
  std::vector<std::string_view> fields;
  std::string_view rest(key);
  while (true) {
    const auto at = rest.find(':');
    fields.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  std::int64_t w = 1000;
  if (fields.size() > 1) {
    bool ok = false;
    const auto code = overtime_code_weight(fields[1], ok);
    if (ok) w += 10 * code;
  }
  if (fields.size() > 2) {
    std::int64_t third = 0;
    std::string_view f = fields[2];
    // Keys of later segments end in "@date", so anything from the '@' on is cut off before the
    // number is parsed.
    if (const auto at = f.find('@'); at != std::string_view::npos) f = f.substr(0, at);
    const auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), third);
    if (ec == std::errc() && p == f.data() + f.size()) w += std::min<std::int64_t>(9, third);
  }
  return w;
}

// The amount carries its own sign: callers pass deductions as negative numbers. Key, kind, section
// and label are all strings, so swapped arguments would still compile.
json derived_line(std::string key, std::string kind, std::string section, std::string label, std::int64_t amount,
                  std::string formula, std::string rule_ref, bool nhi, std::string method) {
  return json{{"source", "derived"},     {"key", std::move(key)},         {"section", std::move(section)},
              {"kind", std::move(kind)}, {"label", std::move(label)},     {"amount", amount},
              {"formula", std::move(formula)}, {"rule_ref", std::move(rule_ref)}, {"nhi_company_salary", nhi},
              {"withholding_method", std::move(method)}};
}

// Holds the running state of one derivation. The steps add to the members and finish() moves the
// result out, so an object serves for a single run().
class Deriver {
 public:
  // Keeps references into `in`, which must outlive the object. period and rules are dereferenced
  // without a check and must be set; attendance and recurring may be null.
  Deriver(db::Connection& conn, const DeriveInput& in)
      : conn_(conn),
        in_(in),
        period_(*in.period),
        rules_(*in.rules),
        work_from_(write_date(period_.work_from)),
        work_to_(write_date(period_.work_to)) {
    for (const auto& s : period_.segments) segment_from_.push_back(write_date(s.from));
  }

  // recurring() has to precede bases(), which adds the wage allowances to the monthly salary.
  // leave() has to precede bonus() and annual_leave(), which read its month totals, year-to-date
  // sums and day length.
  Result<DerivedLines> run() {
    VEKO_TRY(recurring());
    VEKO_TRY(bases());
    if (in_.attendance == nullptr) {
      // Daily and hourly pay is built from attendance, so without a snapshot such a person cannot
      // be paid at all and the run fails. A purely monthly person still gets the recurring lines.
      for (const auto& s : period_.segments)
        if (s.pay_type != "monthly")
          return fail(named("{} 是日薪或時薪，但本月考勤月結不是新版（v3），無法依出勤推導工資；請重開考勤並重新月結後再試算",
                            in_.name));
      if (period_.separation)
        out_.warnings.push_back(named(
            "{} 本月離職，但考勤月結不是新版（v3），特休未休工資沒有推導；請以調整列輸入或重開考勤重結", in_.name));
      return finish();
    }
    collect_rows();
    VEKO_TRY(overtime());
    VEKO_TRY(comp_off());
    VEKO_TRY(work_pay());
    // Sorting happens before the leave, bonus and payout lines are added, so these keep their
    // append order at the end. The sort is stable: work pay, weighing 0 like the recurring lines,
    // moves ahead of overtime but stays behind those lines.
    if (out_.lines.size() >= 2)
      std::stable_sort(out_.lines.begin(), out_.lines.end(),
                       [](const json& a, const json& b) { return sort_weight(a) < sort_weight(b); });
    VEKO_TRY(leave());
    VEKO_TRY(bonus());
    VEKO_TRY(annual_leave());
    return finish();
  }

 private:
  // The reported wage base is that of the last segment, which for daily or hourly pay is the bare
  // rate. Without segments it is the sum of the wage allowances.
  Result<DerivedLines> finish() {
    if (!bases_.empty()) out_.wage_base = bases_.back().value;
    else out_.wage_base = wage_allowances_;
    return std::move(out_);
  }

  std::unexpected<Error> overflow(std::string_view pattern = kLeaveOverflow) const {
    return fail(named(pattern, in_.name));
  }

  // The user number must match. A person id can only rule an entry out, and does so when both
  // sides have one and they differ; entries without an id are accepted on the number alone.
  bool belongs(const json& entry) const {
    const auto user = entry.is_object() ? entry.find("user_no") : entry.end();
    if (!entry.is_object() || user == entry.end() || !user->is_number_integer() ||
        user->get<std::int64_t>() != static_cast<std::int64_t>(in_.user_no))
      return false;
    const auto pid = int_member(entry, "person_id");
    return !(pid && in_.person_id && *pid != *in_.person_id);
  }

  // Compares dates as text, which works for zero-padded year-first dates. Both ends are included,
  // and an empty date is outside.
  bool in_employed(std::string_view date) const { return date >= work_from_ && date <= work_to_; }

  // The segment whose first day is the last one on or before the date.
  std::size_t segment_of(std::string_view date) const {
    // An empty date, or one before all segments, falls to segment 0. The last match wins, so
    // segments must be in ascending order. The result is 0 even without segments, hence the
    // bases_.empty() checks in the callers.
    std::size_t at = 0;
    for (std::size_t i = 0; i < segment_from_.size(); ++i)
      if (!date.empty() && segment_from_[i] <= date) at = i;
    return at;
  }

  // Segment 0 keeps the bare key, so keys change only for later segments, which add "@" and their
  // first day. This keeps keys unique when pay changes within a month.
  std::string seg_key(std::string key, std::size_t seg) const {
    if (seg > 0 && seg < period_.segments.size()) key += "@" + write_date(period_.segments[seg].from);
    return key;
  }
  // Unlike the key, the label of segment 0 also gets its start day once the month has two or more
  // segments, so that the lines can be told apart.
  std::string seg_label(std::string label, std::size_t seg) const {
    if (period_.segments.size() >= 2 && seg < period_.segments.size())
      label = fmt::format("{}（{} 起）", label,
                          render_to_string(Renderable{period_.segments[seg].from, {}, {}}, "%-m/%-d"));
    return label;
  }

  // The months of an item are used for the formula text and not as a filter, so the list handed in
  // must already be limited to items valid for this month.
  Result<void> recurring() {
    if (!in_.person_id || in_.recurring == nullptr) return {};
    for (const json& item : *in_.recurring) {
      const std::string kind = text_member(item, "kind");
      const std::string to = text_member(item, "to_month");
      const std::string from = text_member(item, "from_month");
      const std::string span = to.empty() ? fmt::format("{} 起", from) : fmt::format("{}～{}", from, to);
      const std::int64_t stored = int_or0(item, "amount");
      std::int64_t a = stored;
      std::string prorate_note;
      if (!period_.full_month && true_member(item, "prorate_on_partial_month")) {
        // In a partial month the share is employed days over 30: 3000 with 10 days gives 3000 × 10
        // ÷ 30 = 1000.
        const auto v = mul_div({stored, period_.employed_days}, 30);
        if (!v) return overflow("{} 的固定津貼金額超出整數可表示範圍；已停止試算");
        a = *v;
        prorate_note = fmt::format("，破月 {} × {} 日 ÷ 30", format_thousands(stored), period_.employed_days);
      }
      const std::string key = fmt::format("recurring:{}", int_or0(item, "id"));
      // A fixed deduction is taken after tax with a negative amount and skips the wage part below,
      // so it cannot raise the wage base.
      if (kind == "deduction") {
        out_.lines.push_back(derived_line(key, "deduction", "after_tax", text_member(item, "label"), -a,
                                          fmt::format("固定代扣 {} 元（{}{}）", format_thousands(a), span, prorate_note),
                                          "R2", false, "none"));
        continue;
      }
      const bool wage = true_member(item, "counts_as_wage");
      if (wage) {
        // Adds the full stored amount, not the prorated one: the wage base expresses a whole
        // month's wage, and a partial month must not lower the overtime rate.
        const auto sum = add(wage_allowances_, stored);
        if (!sum) return overflow("{} 的月工資基準超出整數可表示範圍；已停止試算");
        wage_allowances_ = *sum;
      }
      const std::string kind_label = kind == "meal" ? "伙食津貼" : kind == "deduction" ? "固定代扣" : "津貼";
      json line = derived_line(key, kind, "gross", text_member(item, "label"), a,
                               fmt::format("固定{} {} 元（{}{}{}）", kind_label, format_thousands(a), span,
                                           wage ? "，計入工資" : "", prorate_note),
                               "R2", true, "monthly_table");
      line["counts_as_wage"] = wage;
      out_.lines.push_back(std::move(line));
    }
    return {};
  }

  // Pushes exactly one basis per segment, so an index from segment_of() is valid for bases_ too.
  // Allowances raise the monthly basis alone; daily and hourly bases use the plain rate.
  Result<void> bases() {
    for (const auto& s : period_.segments) {
      if (s.pay_type == "daily") {
        bases_.push_back({"日薪", "480", s.rate, 480, s.pay_type});
      } else if (s.pay_type == "hourly") {
        bases_.push_back({"時薪", "60", s.rate, 60, s.pay_type});
      } else {
        const auto v = add(s.base_salary, wage_allowances_);
        if (!v) return overflow();
        bases_.push_back({"月工資", "(240 × 60)", *v, 14400, "monthly"});
      }
    }
    return {};
  }

  // Stores pointers into the attendance data instead of copies, so that data must stay alive and
  // unchanged for the whole run.
  void collect_rows() {
    for (const json* row : in_.attendance->daily_rows) {
      if (!belongs(*row)) continue;
      const std::string date = text_member(*row, "date");
      if (!in_employed(date)) continue;
      rows_.push_back(row);
      // emplace keeps the first row of a date. A second row for the same day still counts in rows_
      // but is not seen by the lookup by date.
      by_date_.emplace(date, row);
    }
  }

  // Under approved_with_punch, approval counts only as far as punches cover it: 120 approved
  // minutes with 90 overlapping give 90, and a missing overlap gives 0.
  std::int64_t approved(const json& row) const {
    std::int64_t a = non_negative(row, "overtime_approved_minutes");
    if (text_member(rules_, "overtime_basis") == "approved_with_punch")
      a = std::min(a, non_negative(row, "overtime_approved_observed_overlap_minutes"));
    return a;
  }

  // Joins worked time and approved overtime without paying beyond the punches. With 480 worked and
  // 120 approved, 570 observed minutes give min(600, 570) = 570; 480 observed give max(480, 120) =
  // 480. Without worked minutes the approved ones stand alone.
  static std::int64_t worked_with_overtime(const json& row, std::int64_t a) {
    const auto w = int_member(row, "actual_worked_minutes");
    if (!w || *w <= 0) return a;
    const std::int64_t o = non_negative(row, "observed_minutes");
    if (a == 0) return *w;
    if (o > *w) return std::min(*w + a, o);
    return std::max(*w, a);
  }

  // One overtime tier of one segment, summed over the month, so that the division is done once per
  // tier and not once per day.
  struct Bucket {
    std::string day_class;
    std::int64_t minutes = 0;
    std::string label;
  };

  // Tiers with no minutes are dropped here, which lets callers pass unused tiers and keeps empty
  // lines out. Class and label are taken from the first call for a key.
  void touch(std::size_t seg, std::uint8_t code, std::int64_t n, std::int64_t d, std::int64_t minutes,
             std::string_view day_class, std::string_view label) {
    if (minutes <= 0) return;
    auto& b = buckets_[{seg, code, n, d}];
    if (b.label.empty()) {
      b.day_class = day_class;
      b.label = label;
    }
    b.minutes += minutes;
  }

  // Sorts each day by its kind into minute buckets and extra-day or extra-minute counts, then
  // prices them per segment. This pays the overtime part alone; for daily and hourly staff the
  // ordinary pay of the same day comes from work_pay().
  Result<void> overtime() {
    if (bases_.empty()) return {};
    std::map<std::pair<std::size_t, std::string>, std::int64_t> extra_days, extra_minutes;
    for (const json* rp : rows_) {
      const json& row = *rp;
      const std::string date = text_member(row, "date");
      const std::size_t seg = segment_of(date);
      const bool hourly = bases_[seg].pay_type == "hourly";
      const std::string cls = attendance_reports::day_kind_label(row);
      const std::int64_t a = approved(row);
      if (cls == "rest") {
        if (a == 0) continue;
        // One such row marks the whole run, so the note on the schedule then appears on the
        // rest-day lines of all segments.
        if (text_member(row, "engine") != "workbench_v1") legacy_schedule_ = true;
        for (const auto& t : overtime_tier_labels("rest", a)) touch(seg, t.code, t.numerator, t.denominator, t.minutes, "rest", t.label);
      } else if (cls == "holiday") {
        // On a holiday all worked time counts, approved or not. In contrast, rest days, regular
        // days off and weekdays need approved minutes to earn anything here.
        const std::int64_t w = worked_with_overtime(row, a);
        if (w < 1) continue;
        if (hourly) {
          // Hourly staff get the first 480 minutes again as worked, while daily and monthly staff
          // get one full extra day for any attendance, however short.
          extra_minutes[{seg, "holiday"}] += std::min<std::int64_t>(w, 480);
        } else {
          extra_days[{seg, "holiday"}] += 1;
          if (a == 0 && int_or0(row, "actual_worked_minutes") > 0 && bases_[seg].pay_type == "monthly")
            out_.warnings.push_back(fmt::format(
                "{} 在 {} 國定假日有排班出勤但未提加班單，已依勞基法第 39 條加發 1 日；若已調移假日請於行事曆調整",
                in_.name, date));
        }
        // Time beyond 480 minutes is split into tiers: 630 worked minutes put 120 into the 4/3
        // tier and 30 into the 5/3 tier.
        touch(seg, 21, 4, 3, std::clamp<std::int64_t>(w - 480, 0, 120), "holiday", "國定假日出勤 第 9～10 小時");
        touch(seg, 22, 5, 3, std::max<std::int64_t>(w - 600, 0), "holiday", "國定假日出勤 第 11 小時起");
      } else if (cls == "regular_off") {
        if (a == 0) continue;
        if (hourly) extra_minutes[{seg, "regular_off"}] += std::min<std::int64_t>(a, 480);
        else extra_days[{seg, "regular_off"}] += 1;
        touch(seg, 31, 4, 3, std::clamp<std::int64_t>(a - 480, 0, 120), "regular_off",
              "例假日出勤 第 9～10 小時（僅限天災事變突發事件）");
        touch(seg, 32, 5, 3, std::max<std::int64_t>(a - 600, 0), "regular_off",
              "例假日出勤 第 11 小時起（僅限天災事變突發事件）");
      } else if (a > 0) {
        for (const auto& t : overtime_tier_labels("weekday", a))
          touch(seg, t.code, t.numerator, t.denominator, t.minutes, "weekday", t.label);
      }
    }
    for (const auto& [k, d] : extra_days) {
      const Basis& b = bases_[k.first];
      const bool holiday = k.second == "holiday";
      // One day is 480 minutes of the basis: for a monthly wage of 36000 that is 36000 × 480 ÷
      // 14400 = 1200, the same as a thirtieth of the wage.
      const auto amount = mul_div({d, b.value, 480}, b.divisor);
      if (!amount) return overflow();
      json line = derived_line(
          seg_key(fmt::format("overtime:{}:1:1", holiday ? 20 : 30), k.first), "overtime", "gross",
          seg_label(holiday ? "國定假日出勤 加發 1 日工資" : "例假日出勤 加發 1 日工資（僅限天災事變突發事件）", k.first),
          *amount,
          fmt::format("{} {} × {} 日 × 480 分 ÷ {}（當日有出勤即加發 1 日，8 小時內免稅）", b.label,
                      format_thousands(b.value), d, b.divisor_text),
          "R3", true, "monthly_table");
      line["minutes"] = d * 480;
      out_.lines.push_back(std::move(line));
    }
    for (const auto& [k, m] : extra_minutes) {
      if (m < 1) continue;
      const Basis& b = bases_[k.first];
      const bool holiday = k.second == "holiday";
      // Priced by the minute for hourly staff: 300 minutes at a rate of 200 give 300 × 200 ÷ 60 =
      // 1000.
      const auto amount = mul_div({m, b.value}, b.divisor);
      if (!amount) return overflow();
      json line = derived_line(
          seg_key(fmt::format("overtime:{}:1:1", holiday ? 20 : 30), k.first), "overtime", "gross",
          seg_label(holiday ? "國定假日出勤 加發 1 倍工資" : "例假日出勤 加發 1 倍工資（僅限天災事變突發事件）", k.first),
          *amount,
          fmt::format("{} {} × {} 分 ÷ {}（依實際出勤時數加發 1 倍，8 小時內免稅）", b.label,
                      format_thousands(b.value), m, b.divisor_text),
          "R3", true, "monthly_table");
      line["minutes"] = m;
      out_.lines.push_back(std::move(line));
    }
    for (const auto& [k, bucket] : buckets_) {
      const auto& [seg, code, n, d] = k;
      const Basis& b = bases_[seg];
      // Everything is multiplied before the single division. At 36000 a month, 120 minutes at 4/3
      // give 36000 × 120 × 4 ÷ (14400 × 3) = 400.
      const auto amount = mul_div({b.value, bucket.minutes, n}, static_cast<__int128>(b.divisor) * d);
      if (!amount) return overflow();
      const std::string note = bucket.day_class == "rest" && legacy_schedule_
                                   ? "；舊式班表不區分例假與休息日，不上班的日子一律以休息日計，請自行核對"
                                   : "";
      json line = derived_line(seg_key(fmt::format("overtime:{}:{}:{}", code, n, d), seg), "overtime", "gross",
                               seg_label(bucket.label, seg), *amount,
                               fmt::format("{} {} × {} 分 {} ÷ {}{}", b.label, format_thousands(b.value),
                                           bucket.minutes, multiplier_text(n, d), b.divisor_text, note),
                               "R3", true, "monthly_table");
      line["minutes"] = bucket.minutes;
      out_.lines.push_back(std::move(line));
    }
    return {};
  }

  // Pays out comp time that expired unused, as one line for all grants. Grants marked void or with
  // nothing left are passed over.
  Result<void> comp_off() {
    if (bases_.empty()) return {};
    std::int64_t total = 0, minutes = 0;
    std::vector<std::string> texts;
    for (const json* gp : in_.attendance->comp_off_expired) {
      const json& g = *gp;
      if (!belongs(g) || text_member(g, "on_expiry") == "void") continue;
      const std::int64_t r = int_or0(g, "remaining_minutes");
      if (r <= 0) continue;
      const std::string expires = text_member(g, "expires_on");
      // The rate comes from the segment in force on the expiry day, whereas the multiplier follows
      // the kind of day on which the overtime was earned.
      const Basis& b = bases_[segment_of(expires)];
      const bool rest = text_member(g, "pay_class") == "rest";
      std::int64_t amount = 0;
      // Tiers restart for each grant: two weekday grants of 120 minutes both stay at 4/3, while a
      // single one of 240 would put 120 minutes at 5/3.
      for (const auto& t : overtime_tier_labels(rest ? "rest" : "weekday", r)) {
        if (t.minutes <= 0) continue;
        const auto part = mul_div({b.value, t.minutes, t.numerator}, static_cast<__int128>(b.divisor) * t.denominator);
        const auto sum = part ? add(amount, *part) : std::nullopt;
        if (!sum) return overflow();
        amount = *sum;
      }
      const auto t = add(total, amount);
      if (!t) return overflow();
      total = *t;
      minutes += r;
      texts.push_back(fmt::format("{} 到期{} {} 分，{} {} ÷ {} × 倍率＝{} 元", expires, rest ? "（休息日加班）" : "（平日加班）",
                                  r, b.label, format_thousands(b.value), b.divisor_text, format_thousands(amount)));
    }
    if (total <= 0) return {};
    json line = derived_line("comp_off_expired", "comp_off_expired", "gross", "補休屆期未休折發", total,
                             fmt::format("每筆依原加班日別倍率分段（平日前 2 小時 4/3、之後 5/3；休息日前 2 小時 4/3、第 3～8 "
                                         "小時 5/3、之後 8/3）：{}；計入加班費 46 小時免稅額度",
                                         fmt::join(texts, "；")),
                             "R3", true, "monthly_table");
    line["minutes"] = minutes;
    out_.lines.push_back(std::move(line));
    return {};
  }

  // Builds the base pay of daily and hourly segments from attendance; monthly segments are
  // skipped, since their salary does not depend on worked minutes. Time per day is gathered first
  // and priced once per segment at the end.
  Result<void> work_pay() {
    struct Acc {
      std::int64_t work = 0, holiday_days = 0, holiday_minutes = 0, inferred = 0;
    };
    std::vector<Acc> acc(bases_.size());
    std::vector<std::string> unscheduled;
    for (const json* rp : rows_) {
      const json& row = *rp;
      const std::string date = text_member(row, "date");
      const std::size_t seg = segment_of(date);
      if (seg >= bases_.size() || bases_[seg].pay_type == "monthly") continue;
      const std::int64_t scheduled = non_negative(row, "scheduled_minutes");
      const std::int64_t observed = non_negative(row, "observed_minutes");
      const std::int64_t approved_raw = non_negative(row, "overtime_approved_minutes");
      const std::int64_t a = approved(row);
      const std::int64_t w = worked_with_overtime(row, a);
      const std::string cls = attendance_reports::day_kind_label(row);
      Acc& s = acc[seg];
      if (cls == "holiday") {
        // h is the time agreed for the holiday, which is paid even if nobody came to work. It
        // starts as the scheduled minutes of the day itself.
        std::int64_t h = scheduled;
        bool inferred = false;
        if (h <= 0) {
          h = 0;
          // Without a schedule, the same weekday in nearby weeks stands in, nearest first and the
          // earlier date before the later: a holiday on the 10th tries the 3rd, then the 17th,
          // then two weeks either side, up to four. Holidays and unscheduled days are skipped, and
          // only the person's collected rows are searched.
          const auto day = parse_ymd(date);
          for (int k = 1; day && k <= 4 && h == 0; ++k)
            for (int sign : {-1, 1}) {
              const auto other = date_plus_days(*day, sign * 7 * k);
              if (!other) continue;
              const auto it = by_date_.find(write_date(*other));
              if (it == by_date_.end()) continue;
              const json& o = *it->second;
              if (attendance_reports::day_kind_label(o) == "holiday") continue;
              const std::int64_t sm = non_negative(o, "scheduled_minutes");
              if (sm <= 0) continue;
              h = sm;
              inferred = true;
              break;
            }
        }
        if (h > 0) {
          s.holiday_days += 1;
          s.holiday_minutes += h;
          if (inferred) s.inferred += 1;
        }
        const std::int64_t m = std::min<std::int64_t>(w, 480);
        // Holiday pay already covers h minutes at the plain rate, so only the rest of the first
        // 480 is added: with 240 scheduled and 480 worked, 240 go to work pay. The holiday premium
        // for those 480 comes from overtime().
        if (bases_[seg].pay_type == "hourly" && h < m) s.work += m - h;
        // A daily-paid person with no agreed time gets no holiday pay, so the minutes worked are
        // paid as ordinary work instead.
        if (bases_[seg].pay_type == "daily" && h == 0 && w > 0) s.work += m;
      } else if (cls == "regular_off") {
        // This is the plain pay for approved time on a day off, with the extra pay added by
        // overtime(). A rest day adds nothing here, because its tiers of 4/3 and up already
        // contain the plain pay.
        s.work += std::min<std::int64_t>(a, 480);
      } else if (cls == "rest") {
      } else {
        s.work += non_negative(row, "actual_worked_minutes");
      }
      // Tests the raw approval instead of the punch-limited one, so a day that was approved but
      // has no punch overlap is not reported as lacking approval.
      if ((cls == "rest" || cls == "weekday") && observed > 0 && scheduled == 0 && approved_raw == 0) {
        std::string md = date.size() > 5 ? date.substr(5) : date;
        std::ranges::replace(md, '-', '/');
        unscheduled.push_back(md);
      }
    }
    constexpr std::string_view kOverflow = "{} 的出勤工資超出整數可表示範圍；已停止試算";
    for (std::size_t seg = 0; seg < bases_.size(); ++seg) {
      const Basis& b = bases_[seg];
      if (b.pay_type == "monthly") continue;
      const Acc& s = acc[seg];
      if (s.work > 0) {
        // Minutes times basis: 9600 minutes at a daily rate of 1600 give 9600 × 1600 ÷ 480 =
        // 32000, that is 20 days.
        const auto amount = mul_div({s.work, b.value}, b.divisor);
        if (!amount) return overflow(kOverflow);
        json line = derived_line(seg_key("work_pay", seg), "work_pay", "gross", seg_label("出勤工資", seg), *amount,
                                 fmt::format("{} {} × 實際工時 {} 分 ÷ {}（遲到早退、事假已反映在工時，不另扣）", b.label,
                                             format_thousands(b.value), s.work, b.divisor_text),
                                 "R8", true, "monthly_table");
        line["minutes"] = s.work;
        out_.lines.push_back(std::move(line));
      }
      if (s.holiday_minutes > 0) {
        const auto amount = mul_div({s.holiday_minutes, b.value}, b.divisor);
        if (!amount) return overflow(kOverflow);
        const std::string note =
            s.inferred >= 1 ? fmt::format("；其中 {} 日當天沒有排班，依同星期幾的排班推定 ⚠", s.inferred) : "";
        json line = derived_line(
            seg_key("holiday_pay", seg), "holiday_pay", "gross", seg_label("國定假日照給", seg), *amount,
            fmt::format("{} 日落在原約定工作日：{} {} × {} 分 ÷ {}（照給 1 倍，出勤另依加班規則加發{}）", s.holiday_days,
                        b.label, format_thousands(b.value), s.holiday_minutes, b.divisor_text, note),
            "R8", true, "monthly_table");
        line["minutes"] = s.holiday_minutes;
        out_.lines.push_back(std::move(line));
      }
    }
    if (!unscheduled.empty())
      out_.warnings.push_back(fmt::format(
          "{} 在 {} 有打卡但沒有排班也沒有核准加班，未計入出勤工資；請補排班或核准加班後重新月結", in_.name,
          fmt::join(unscheduled, "、")));
    return {};
  }

  // The floor of 60 keeps the day length positive, as it is used as a divisor for leave days and
  // the bonus.
  std::int64_t day_minutes() const {
    const auto d = in_.attendance->day_minutes;
    if (!d) return 480;
    return std::max<std::int64_t>(*d, 60);
  }

  // Sorts the month's leave into segments, turns it into deductions for monthly pay or additions
  // for daily and hourly pay, and adds late and absence deductions where the rules ask for them.
  // It also fills d_, month_ and the year-to-date totals for later steps.
  Result<void> leave() {
    const std::int64_t D = day_minutes();
    d_ = D;
    // At least one slot exists even without segments, so leave is still counted into month_; the
    // pricing below then finds no basis and adds no lines.
    const std::size_t n = std::max<std::size_t>(bases_.size(), 1);
    struct Seg {
      std::int64_t sick = 0, menstrual = 0, personal = 0, paid = 0, late = 0, absent = 0, late_ack = 0, absent_ack = 0;
    };
    std::vector<Seg> segs(n);
    // Any category other than the three named first counts as paid leave, unknown ones included.
    // Within month_, whatever is neither annual nor official goes to other.
    auto count_day = [&](const std::string& category, const std::string& date, std::int64_t minutes) {
      Seg& s = segs[std::min(segment_of(date), n - 1)];
      if (category == "sick") s.sick += minutes, month_.sick += minutes;
      else if (category == "menstrual") s.menstrual += minutes, month_.menstrual += minutes;
      else if (category == "personal") s.personal += minutes, month_.personal += minutes;
      else {
        s.paid += minutes;
        if (category == "annual") month_.annual += minutes;
        else if (category == "official") month_.official += minutes;
        else month_.other += minutes;
      }
    };
    // An entry without a date is not treated as outside; it is counted and lands in segment 0.
    auto outside = [&](const std::string& date) { return !date.empty() && !in_employed(date); };
    for (const json* ep : in_.attendance->leave_requests) {
      const json& e = *ep;
      if (!belongs(e)) continue;
      // payroll_as, when it is text, overrides the leave type, so a leave may be paid as a
      // different category than it was requested under.
      const auto pa = e.find("payroll_as");
      const std::string category = pa != e.end() && pa->is_string() ? pa->get<std::string>() : text_member(e, "leave_type");
      const auto days = e.find("days");
      if (days != e.end() && days->is_array()) {
        for (const json& d : *days) {
          const std::string date = text_member(d, "work_date");
          if (outside(date)) continue;
          count_day(category, date, int_or0(d, "minutes"));
        }
      } else {
        const std::string date = text_member(e, "start_date");
        if (outside(date)) continue;
        count_day(category, date, int_or0(e, "minutes"));
      }
    }
    // These sums are added to this month's minutes further down, so they must cover the year
    // before this month; including it would count its leave twice.
    for (const json* yp : in_.attendance->year_to_date) {
      if (!belongs(*yp)) continue;
      const auto m = yp->find("minutes");
      if (m == yp->end() || !m->is_object()) continue;
      ytd_sick_ += int_or0(*m, "sick");
      ytd_menstrual_ += int_or0(*m, "menstrual");
      ytd_annual_ += int_or0(*m, "annual");
    }
    const std::int64_t ys = ytd_sick_, ym = ytd_menstrual_;
    // Splits sick (S) and menstrual (M) minutes into half-paid and unpaid. Menstrual leave beyond
    // 3 days a year uses up the 30 half-paid sick days. With 28 sick and 2 menstrual days taken
    // earlier, 3 sick and 2 menstrual days now give E = 1 and H = 2: half-paid is 1 + 2 = 3 days,
    // unpaid 4 - 2 = 2.
    auto split = [&](std::int64_t S, std::int64_t M) {
      const std::int64_t over = std::max<std::int64_t>(ym - 3 * D, 0);
      const std::int64_t E = std::max<std::int64_t>(M + ym - 3 * D, 0) - over;
      const std::int64_t H = std::max<std::int64_t>(30 * D - ys - over, 0);
      const std::int64_t taken = std::min(S + E, H);
      return std::pair{(M - E) + taken, (S + E) - taken};
    };
    const std::string sick_label = month_.menstrual > 0 ? "病假／生理假" : "病假";
    std::vector<json> bucket_lines, paid_lines, late_lines, absent_lines;
    auto base_of = [&](std::size_t seg) -> const Basis* { return seg < bases_.size() ? &bases_[seg] : nullptr; };
    auto [prev_half, prev_unpaid] = split(0, 0);
    std::int64_t cs = 0, cm = 0;
    for (std::size_t seg = 0; seg < n; ++seg) {
      cs += segs[seg].sick;
      cm += segs[seg].menstrual;
      // Called with running totals, so that a segment gets the growth since the previous one. If 2
      // half-paid days remain, 2 sick days in the first segment use them up and a sick day in the
      // second is unpaid.
      const auto [half, unpaid] = split(cs, cm);
      struct B {
        std::string key, label;
        std::int64_t minutes, num, den;
      } bs[] = {{"leave:half_paid", sick_label + "半薪扣薪", half - prev_half, 1, 2},
                {"leave:unpaid_sick", "病假逾 30 日扣薪", unpaid - prev_unpaid, 1, 1},
                {"leave:personal", "事假扣薪", segs[seg].personal, 1, 1}};
      prev_half = half;
      prev_unpaid = unpaid;
      const Basis* b = base_of(seg);
      if (b == nullptr) continue;
      for (const B& k : bs) {
        if (k.minutes <= 0) continue;
        // A monthly salary already contains the leave time, so the unpaid share is taken off: one
        // 480-minute day at half pay costs 36000 × 480 ÷ (14400 × 2) = 600.
        if (b->pay_type == "monthly") {
          const auto amount = mul_div({k.minutes, b->value, k.num}, static_cast<__int128>(b->divisor) * k.den);
          if (!amount) return overflow();
          if (*amount == 0) continue;
          json line = derived_line(seg_key(k.key, seg), "leave", "gross", seg_label(k.label, seg), -*amount,
                                   fmt::format("{} {} × {} 分 {} ÷ {}，從應發扣除", b->label, format_thousands(b->value),
                                               k.minutes, multiplier_text(k.num, k.den), b->divisor_text),
                                   "R8", true, "monthly_table");
          line["minutes"] = k.minutes;
          bucket_lines.push_back(std::move(line));
        } else if (k.key == "leave:half_paid") {
          // Daily and hourly staff earned nothing for the leave time, so half pay is added instead
          // of deducted. Their unpaid sick and personal leave needs no line.
          const auto amount = mul_div({k.minutes, b->value}, 2 * static_cast<__int128>(b->divisor));
          if (!amount) return overflow();
          json line = derived_line(seg_key("paid_leave:half", seg), "paid_leave", "gross",
                                   seg_label(sick_label + "半薪", seg), *amount,
                                   fmt::format("{} {} × {} 分 × 1/2 ÷ {}（加項法，不另扣）", b->label,
                                               format_thousands(b->value), k.minutes, b->divisor_text),
                                   "R8", true, "monthly_table");
          line["minutes"] = k.minutes;
          bucket_lines.push_back(std::move(line));
        }
      }
      // Fully paid leave needs a line for daily and hourly staff only, as the monthly salary
      // covers it already.
      if (b->pay_type != "monthly" && segs[seg].paid > 0) {
        const auto amount = mul_div({segs[seg].paid, b->value}, b->divisor);
        if (!amount) return overflow();
        json line = derived_line(seg_key("paid_leave:full", seg), "paid_leave", "gross",
                                 seg_label("有薪假（特休、公假等）", seg), *amount,
                                 fmt::format("{} {} × {} 分 ÷ {}（全薪假照給 1 倍；其他假別是否有薪 ⚠ 依假別核對）", b->label,
                                             format_thousands(b->value), segs[seg].paid, b->divisor_text),
                                 "R8", true, "monthly_table");
        line["minutes"] = segs[seg].paid;
        paid_lines.push_back(std::move(line));
      }
    }
    // For schema 3 and below these minutes are not read. The late and absence totals then stay 0,
    // which also keeps them out of the bonus.
    if (in_.attendance->schema > 3) {
      for (const json* rp : rows_) {
        const json& row = *rp;
        Seg& s = segs[std::min(segment_of(text_member(row, "date")), n - 1)];
        const std::int64_t late = int_or0(row, "late_minutes") + int_or0(row, "early_minutes");
        const std::int64_t absent = int_or0(row, "absent_minutes");
        s.late += late;
        s.absent += absent;
        // An acknowledged exception is counted in days for the note, but its minutes still count
        // in full.
        const auto acked = row.find("exception_acked");
        auto has = [&](std::string_view k) {
          return acked != row.end() && acked->is_array() &&
                 std::ranges::any_of(*acked, [&](const json& v) { return v.is_string() && v == k; });
        };
        if (late > 0 && has("late_early")) s.late_ack += 1;
        if (absent > 0 && has("absent")) s.absent_ack += 1;
      }
      for (const Seg& s : segs) {
        late_total_ += s.late;
        absent_total_ += s.absent;
        late_ack_ += s.late_ack;
        absent_ack_ += s.absent_ack;
      }
      struct Kind {
        const char* rule;
        const char* key;
        const char* label;
        const char* short_label;
        bool absent;
        std::vector<json>* out;
      } kinds[] = {{"late_early_deduct", "late_early", "遲到早退扣款", "遲到早退", false, &late_lines},
                   {"absent_deduct", "absent", "曠職扣薪", "曠職", true, &absent_lines}};
      for (const Kind& k : kinds) {
        const auto rule = rules_.find(k.rule);
        if (rule == rules_.end() || !rule->is_boolean() || !rule->get<bool>()) continue;
        for (std::size_t seg = 0; seg < bases_.size(); ++seg) {
          const Basis& b = bases_[seg];
          const std::int64_t minutes = k.absent ? segs[seg].absent : segs[seg].late;
          const std::int64_t ack = k.absent ? segs[seg].absent_ack : segs[seg].late_ack;
          // Daily and hourly pay follows the minutes worked, so lost time is missing from it
          // already; deducting here as well would charge it twice.
          if (b.pay_type != "monthly" || minutes <= 0) continue;
          const auto amount = mul_div({minutes, b.value}, b.divisor);
          if (!amount) return overflow();
          if (*amount == 0) continue;
          const std::string note = ack > 0 ? fmt::format("（含管理者確認免處理 {} 天，仍計入）", ack) : "";
          json line = derived_line(seg_key(k.key, seg), "leave", "gross", seg_label(k.label, seg), -*amount,
                                   fmt::format("{} {} × {} {} 分 ÷ {}，從應發扣除{}（公司設定扣款）", b.label,
                                               format_thousands(b.value), k.short_label, minutes, b.divisor_text, note),
                                   "R8", true, "monthly_table");
          line["minutes"] = minutes;
          k.out->push_back(std::move(line));
        }
      }
    }
    // Lines were gathered in separate lists so that they appear grouped by type, sick and personal
    // leave first, and not mixed segment by segment.
    for (auto* list : {&bucket_lines, &paid_lines, &late_lines, &absent_lines})
      for (auto& l : *list) out_.lines.push_back(std::move(l));
    return {};
  }

  // Computes the attendance bonus in two steps: a base for the time employed, then cuts for leave,
  // lateness and absence. It relies on totals filled by leave(). Menstrual, annual and official
  // leave are not looked at, so they cannot reduce the bonus.
  Result<void> bonus() {
    const std::int64_t B = int_or0(rules_, "attendance_bonus_amount");
    if (B < 1) return {};
    const bool all = text_member(rules_, "bonus_pay_types") == "all";
    const bool any_monthly = std::ranges::any_of(period_.segments, [](const PaySegment& s) { return s.pay_type == "monthly"; });
    const bool every_monthly = std::ranges::all_of(period_.segments, [](const PaySegment& s) { return s.pay_type == "monthly"; });
    if (!all && !any_monthly) return {};
    // When pay types are mixed and the bonus is for monthly staff, only the pay days of monthly
    // segments count. A full month with 15 such days is therefore still prorated.
    std::int64_t days = period_.employed_days;
    if (!all && !every_monthly) {
      days = 0;
      for (const auto& s : period_.segments)
        if (s.pay_type == "monthly") days += s.pay_days;
    }
    std::string partial = text_member(rules_, "bonus_partial_month");
    if (partial.empty()) partial = "prorate";
    std::vector<std::string> notes;
    std::int64_t base = 0;
    // Under "none" a partial month has a base of 0, which also skips the cuts below. Otherwise 30
    // days or "full" give the whole amount, and 15 days of 3000 give 1500.
    if (!period_.full_month && partial == "none") {
      notes.push_back("破月到離職，依公司設定須做滿整月才發全勤");
    } else if (days >= 30 || partial == "full") {
      base = B;
    } else {
      const auto v = mul_div({days, B}, 30);
      if (!v) return overflow();
      base = *v;
      notes.push_back(fmt::format("依在職月薪日數比例 {}/30（基準 {} 元）", days, format_thousands(B)));
    }
    const std::int64_t D = d_;
    CheckedSum deductions;
    if (base > 0) {
      const auto affects = rules_.find("affects");
      auto affected = [&](std::string_view cat) {
        return affects != rules_.end() && affects->is_object() && true_member(*affects, cat);
      };
      if (affected("sick") && month_.sick > 0) {
        // Repeats the 10-day floor, so rules that did not pass through load_payroll_rules cannot
        // lower the protection.
        const std::int64_t P = std::max<std::int64_t>(10, int_member(rules_, "sick_protected_days").value_or(10));
        const std::int64_t t = month_.sick + ytd_sick_;
        const std::int64_t after = std::max<std::int64_t>(t - P * D, 0);
        const std::int64_t before = std::max<std::int64_t>(ytd_sick_ - P * D, 0);
        if (after == before) {
          notes.push_back(fmt::format("病假 {}，本年累計 {}，在保障 {} 日內，不扣", days_text(month_.sick, D), days_text(t, D), P));
        } else {
          // Charges only the days newly beyond the protected ones, since earlier months bore
          // theirs. With P = 10, 9 days before and 3 now, x is 2 days; for a bonus of 3000 at D =
          // 480 the cut is 960 × 3000 ÷ 14400 = 200. If that overflows, the whole bonus is cut.
          const std::int64_t x = after - before;
          const std::int64_t cut = mul_div({x, B}, 30 * static_cast<__int128>(D)).value_or(B);
          deductions.add(cut);
          notes.push_back(fmt::format("本年病假累計 {}，超過保障 {} 日的 {}，依比例扣 {} 元（全勤 ÷ 30 × 日數）",
                                      days_text(t, D), P, days_text(x, D), format_thousands(cut)));
        }
      }
      const bool full = text_member(rules_, "personal_method") == "full";
      for (auto [cat, label, minutes] : {std::tuple{"personal", "事假", month_.personal}, std::tuple{"other", "其他假", month_.other}}) {
        if (minutes <= 0 || !affected(cat)) continue;
        if (full) {
          deductions.add(B);
          notes.push_back(fmt::format("{} {}，依公司設定全扣", label, days_text(minutes, D)));
        } else {
          // Cuts are measured against the full bonus B, not the prorated base, with 30 × D minutes
          // making up the month.
          const auto cut = mul_div({minutes, B}, 30 * static_cast<__int128>(D));
          if (!cut) return overflow();
          deductions.add(*cut);
          notes.push_back(fmt::format("{} {}，依比例扣 {} 元（全勤 ÷ 30 × 日數）", label, days_text(minutes, D),
                                      format_thousands(*cut)));
        }
      }
      for (auto [rule, label, m, ack] : {std::tuple{"late_bonus_method", "遲到早退", late_total_, late_ack_},
                                         std::tuple{"absent_bonus_method", "曠職", absent_total_, absent_ack_}}) {
        // These methods are separate from the pay deduction rules in leave(), so lateness can cost
        // the bonus, the wage, both or neither. Missing or unknown text means no cut.
        const std::string method = text_member(rules_, rule);
        if (m <= 0 || (method != "prorate" && method != "full")) continue;
        const std::string ack_note = ack > 0 ? fmt::format("（含管理者確認免處理 {} 天，仍計入）", ack) : "";
        if (method == "full") {
          deductions.add(B);
          notes.push_back(fmt::format("{} {} 分{}，依公司設定全扣", label, m, ack_note));
        } else {
          const auto cut = mul_div({m, B}, 30 * static_cast<__int128>(D));
          if (!cut) return overflow();
          deductions.add(*cut);
          notes.push_back(fmt::format("{} {} 分{}，依比例扣 {} 元（全勤 ÷ 30 × 分鐘 ÷ {}）", label, m, ack_note,
                                      format_thousands(*cut), D));
        }
      }
    }
    if (notes.empty()) notes.push_back("本月沒有影響全勤的請假，全額發給");
    const auto cut = deductions.value();
    if (!cut) return overflow();
    // Several full cuts may add up to more than the base, so the cut is capped and the bonus stops
    // at 0. The line is added even then, because its formula tells why nothing is paid.
    const std::int64_t amount = std::max<std::int64_t>(base - std::min(*cut, base), 0);
    out_.lines.push_back(derived_line("attendance_bonus", "attendance_bonus", "gross", "全勤獎金", amount,
                                      fmt::format("全勤 {} 元：{}；發 {} 元", format_thousands(B), fmt::join(notes, "；"),
                                                  format_thousands(amount)),
                                      "R4", true, "monthly_table"));
    return {};
  }

  // Pays annual leave left over when the person leaves: entitlement plus carried days, minus what
  // was taken this month and earlier in the year. Needs d_, month_ and ytd_annual_ from leave().
  Result<void> annual_leave() {
    if (!period_.separation) return {};
    const std::int64_t D = d_;
    const int year = static_cast<int>(period_.work_to.year());
    // User numbers can pass to a new holder. A balance tied to a person must belong to the current
    // holder; one without a person is accepted only if no retired holder ever had the number,
    // since it could be theirs.
    VEKO_TRY_ASSIGN(auto st, conn_.prepare("SELECT entitled_days,carry_days FROM attendance_leave_balances b WHERE "
                                           "b.user_no=?1 AND ((b.person_id IS NOT NULL AND b.person_id=(SELECT p.id FROM "
                                           "person_identity p WHERE p.user_no=b.user_no AND p.retired_at IS NULL)) OR "
                                           "(b.person_id IS NULL AND NOT EXISTS(SELECT 1 FROM person_identity p WHERE "
                                           "p.user_no=b.user_no AND p.retired_at IS NOT NULL))) AND b.year=?2 AND "
                                           "b.leave_type='annual'"));
    st.bind_all(static_cast<std::int64_t>(in_.user_no), year);
    VEKO_TRY_ASSIGN(const bool found, st.step());
    // A missing balance adds a warning and leaves the other lines intact; it is not an error.
    if (!found) {
      out_.warnings.push_back(fmt::format(
          "{} 本月離職，但沒有設定 {} 年特休額度，特休未休工資沒有推導；請設定額度或以調整列輸入", in_.name, year));
      return {};
    }
    const double days = st.real(0) + st.real(1);
    const double scaled = days * static_cast<double>(D);
    // Balances may hold fractions of a day. Adding or subtracting 0.5 before the cast rounds to
    // the nearest minute, also below zero: 3.5 days at D = 480 become 1680.
    const std::int64_t e = static_cast<std::int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    const std::int64_t u = month_.annual + ytd_annual_;
    const std::int64_t r = e - u;
    if (r <= 0) return {};
    std::optional<std::int64_t> amount;
    std::string amount_formula;
    // The last segment sets the price. For monthly pay a leave day is always a thirtieth of the
    // wage, whatever D is: 5 days of 480 minutes at 36000 give 2400 × 36000 ÷ 14400 = 6000.
    if (bases_.empty() || bases_.back().pay_type == "monthly") {
      const std::int64_t wage = bases_.empty() ? wage_allowances_ : bases_.back().value;
      amount = mul_div({r, wage}, 30 * static_cast<__int128>(D));
      amount_formula = fmt::format("月工資 {} ÷ 30 × 剩餘日數", format_thousands(wage));
    } else {
      const Basis& b = bases_.back();
      amount = mul_div({r, b.value}, b.divisor);
      amount_formula = fmt::format("{} {} × 剩餘分鐘 ÷ {}", b.label, format_thousands(b.value), b.divisor_text);
    }
    if (!amount) return overflow();
    json line = derived_line("annual_leave_payout", "annual_leave_payout", "gross", "特休未休工資", *amount,
                             fmt::format("{} 年特休 {}、已休 {}、剩 {}；{}（應稅，併入當月扣繳 ⚠）", year, days_text(e, D),
                                         days_text(u, D), days_text(r, D), amount_formula),
                             "R7", true, "monthly_table");
    line["minutes"] = r;
    out_.lines.push_back(std::move(line));
    // The payout stays in gross pay and an equal negative line after tax cancels it, so the amount
    // is still taxed but not transferred a second time.
    if (period_.leave_prepaid)
      out_.lines.push_back(derived_line("annual_leave_prepaid", "deduction", "after_tax", "離職先行結清已付", -*amount,
                                        "特休未休工資已在離職時先行發放，等額抵銷、不重複匯款", "R7", false, "none"));
    return {};
  }

  db::Connection& conn_;
  const DeriveInput& in_;
  const PayPeriod& period_;
  const json& rules_;
  // Must stay declared after period_: members are initialised in declaration order, and these two
  // read it.
  const std::string work_from_, work_to_;
  std::vector<std::string> segment_from_;  // first day of each segment, as text
  DerivedLines out_;
  std::int64_t wage_allowances_ = 0;
  std::vector<Basis> bases_;
  std::vector<const json*> rows_;
  std::unordered_map<std::string, const json*> by_date_;
  // Keyed by segment, tier code, numerator and denominator. The map's order makes overtime lines
  // come out the same way on each run.
  std::map<std::tuple<std::size_t, std::uint8_t, std::int64_t, std::int64_t>, Bucket> buckets_;
  bool legacy_schedule_ = false;
  struct Month {
    std::int64_t sick = 0, menstrual = 0, personal = 0, annual = 0, official = 0, other = 0;
  } month_;
  std::int64_t ytd_sick_ = 0, ytd_menstrual_ = 0, ytd_annual_ = 0;
  std::int64_t late_total_ = 0, absent_total_ = 0, late_ack_ = 0, absent_ack_ = 0;
  // The 480 holds until leave() sets the day length from the attendance data.
  std::int64_t d_ = 480;
};

}  // namespace

// Splits m into consecutive tiers: 600 rest-day minutes become 120 at 4/3, 360 at 5/3 and 120 at
// 8/3, and 180 weekday minutes become 120 and 60. Tiers may hold 0 minutes, which callers must
// skip. Any class other than "rest" gets the weekday tiers; the codes feed line keys and sorting.
std::vector<OvertimeTier> overtime_tier_labels(std::string_view day_class, std::int64_t m) {
  if (day_class == "rest")
    return {{4, 3, std::min<std::int64_t>(m, 120), 10, "休息日加班 前 2 小時"},
            {5, 3, std::clamp<std::int64_t>(m - 120, 0, 360), 11, "休息日加班 第 3～8 小時"},
            {8, 3, std::max<std::int64_t>(m - 480, 0), 12, "休息日加班 第 9 小時起"}};
  return {{4, 3, std::min<std::int64_t>(m, 120), 0, "平日加班 前 2 小時"},
          {5, 3, std::max<std::int64_t>(m - 120, 0), 1, "平日加班 第 3 小時起"}};
}

// Builds a fresh Deriver for each call, so no state carries over from one person to the next.
Result<DerivedLines> derive_attendance_pay_items(db::Connection& conn, const DeriveInput& in) {
  return Deriver(conn, in).run();
}

}  // namespace veko::payroll
