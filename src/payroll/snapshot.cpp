/*
 * Computes a month's payroll as one JSON snapshot from the locked attendance close, the pay
 * profiles, the pay items and the approved official tables. Run::compute first loads these into
 * members, then takes the kept people one by one through insurance, derived pay lines, withholding
 * and supplementary premium, after which close_run adds the totals. People share state through the
 * members, such as the company premium base, the carried-in payments and the parsed tables, so a
 * Run object serves one computation. Sums of money go through the checked helpers, and an overflow
 * stops the run with an error text.
 */
#include "payroll/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "clock/clock.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/sha256.h"
#include "payroll/crud.h"
#include "payroll/derive.h"
#include "payroll/money.h"
#include "payroll/tables_parse.h"
#include "payroll_grades.h"
#include "payroll_period.h"
#include "payroll_sources.h"

namespace veko::payroll {
namespace {

using nlohmann::json;

constexpr std::string_view kPersonOverflow = "{} 的金額超出整數可表示範圍；已停止試算";
constexpr std::string_view kTotalOverflow = "{}總額超出整數可表示範圍；已停止試算";

// Returns the bare error, which converts to whatever Result type the calling function has. The
// text is a format string held in a constant, hence fmt::runtime.
std::unexpected<Error> person_overflow(std::string_view name) {
  return fail(fmt::format(fmt::runtime(kPersonOverflow), name));
}
std::unexpected<Error> total_overflow(std::string_view what) {
  return fail(fmt::format(fmt::runtime(kTotalOverflow), what));
}

// A missing, non-integer or oversized amount counts as 0, so the summing loops need no test of
// their own.
std::int64_t line_amount(const json& line) {
  const auto it = line.find("amount");
  if (it == line.end() || !it->is_number_integer()) return 0;
  // The JSON library can hold a non-negative integer as unsigned; one above INT64_MAX would turn
  // negative in the signed read below.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}
std::string line_text(const json& line, std::string_view key) {
  const auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool line_flag(const json& line, std::string_view key) {
  const auto it = line.find(key);
  return it != line.end() && it->is_boolean() && it->get<bool>();
}
bool gross(const json& line) { return line_text(line, "section") == "gross"; }
bool adjustment_for(const json& line, std::string_view target) {
  return line_text(line, "kind") == "adjustment" && line_text(line, "adjustment_target") == target;
}

// The seven tables a run uses, in the order they are looked up.
constexpr std::string_view kSourceKeys[] = {"labor_grade",  "labor_share",  "labor_disaster_rate", "labor_pension_grade",
                                            "health_grade", "health_share", "withholding_table"};

// Holds the approved payloads with their parsed forms beside them, indexed by the enum below. A
// table is parsed when it is first asked for. csv_table returns a pointer into the cache, so the
// pointer is good only while this object lives and stays in place.
struct Sources {
  ApprovedSource src[7];
  CachedTable json_cache[7];
  std::optional<OfficialTable> csv_cache[7];

  Result<const json*> json_table(std::size_t i) { return cached_table_json(json_cache[i], src[i].payload); }
  Result<const OfficialTable*> csv_table(std::size_t i) {
    // A failed parse returns here and leaves the slot empty, so nothing half read is ever cached.
    if (!csv_cache[i]) {
      VEKO_TRY_ASSIGN(auto t, parse_official_csv(src[i].payload));
      csv_cache[i] = std::move(t);
    }
    return &*csv_cache[i];
  }
};
// Positions in kSourceKeys; both lists must keep the same order. Another table also needs larger
// arrays in Sources and one more placeholder in the version query of close_run.
enum : std::size_t { kLaborGrade, kLaborShare, kDisaster, kPension, kHealthGrade, kHealthShare, kWithholding };

// One stored version of somebody's pay settings. The units differ: disaster_rate_bp is in basis
// points, so 21 means 0.21%, while the two pension rates are in percent, so 6.0 means 6%.
struct Profile {
  std::int64_t id = 0;
  std::string effective_from;
  std::int64_t labor_wage = 0, health_wage = 0, pension_wage = 0, disaster_wage = 0;
  std::int64_t health_dependents = 0, tax_dependents = 0;
  double employer_pension_rate = 0, voluntary_pension_rate = 0;
  std::int64_t disaster_rate_bp = 0;
  bool included = true;
  std::string exception_note, monthly_withholding_method, tax_residency, pay_type;
  std::int64_t daily_rate = 0, hourly_rate = 0;
  std::string work_time_type, labor_status, health_status, pension_status;
};

// What the year-to-date reading keeps of an earlier approved run.
struct YtdBonus {
  // Empty when the earlier run was stored without an identity; the bonus is then matched by user
  // number alone.
  std::optional<std::int64_t> person_id;
  std::string payment_date;
  std::int64_t amount = 0;
  std::string month;
};
// A payment that was finalised under another month but is paid in the month being computed, so it
// belongs to this month's company premium base. supplementary() takes out the entries it can match
// to a person, and close_run charges those that are left.
struct CarryIn {
  std::uint64_t user_no = 0;
  std::optional<std::int64_t> person_id;
  std::string name;
  std::string month;
  std::int64_t amount = 0;
};

// The result goes into the snapshot as generated_at, so computing the same month again a second
// later gives a different text and digest even when no amount changed. It is empty when the clock
// cannot be read.
std::string local_now_text() {
  auto now = now_utc();
  if (!now) return {};
  return render_to_string(renderable(to_local(*now)), "%Y-%m-%d %H:%M:%S");
}

// Keeps a missing or unusable number apart from a real 0, unlike line_amount, so that each caller
// picks its own default.
std::optional<std::int64_t> json_int(const json& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}

// Reads one stored run in a single validating pass over its text and keeps only
// the person members the year-to-date reading uses, so memory stays small
// whatever the number of months and people, and eleven months of a large staff
// are read in well under a second. Person keys are sorted, so `items` arrive
// before `user_no` and the kept lines wait in the person until it ends.
class YtdScanner {
 public:
  struct Line {
    std::string kind, section, payment_date;
    std::optional<std::int64_t> amount;
    bool employee_bonus = false, company_salary = false;
  };
  // user_no stays empty when the stored number is missing, negative or not an integer;
  // load_earlier_runs then passes over the person.
  struct Person {
    std::optional<std::uint64_t> user_no;
    std::optional<std::int64_t> person_id;
    std::string name;
    std::vector<Line> lines;
  };

  // Keeps pointers into the text, which must stay alive and unchanged until scan returns. The
  // collected people own copies of their strings and may outlive it.
  explicit YtdScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // False when the text is not one JSON value.
  bool scan() {
    skip_ws();
    if (!value()) return false;
    skip_ws();
    // Anything but white space after the first value makes the text invalid, so two values in a
    // row are refused.
    return p_ == end_;
  }
  std::vector<Person> people;

 private:
  // Names the member that a scalar value fills. With none, the value is checked for syntax and
  // then dropped.
  enum class Slot { none, user_no, person_id, name, kind, section, payment_date, amount, employee_bonus, company_salary };

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    // The remaining length is tested first, so the comparison cannot read past the end of the
    // text.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A string; decoded into `out` when given, else only checked.
  bool string(std::string* out) {
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    for (;;) {
      // Takes the longest run of ordinary bytes in one append. The run ends at a quote, a
      // backslash or a control byte below 0x20, which JSON does not allow unescaped inside a
      // string.
      const char* q = p_;
      while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
      if (out) out->append(p_, q);
      p_ = q;
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (++p_ >= end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          auto hex4 = [&](std::uint32_t& v) {
            // Reads four hex digits and moves p_ past them; with fewer than four bytes left
            // nothing is read.
            if (end_ - p_ < 4) return false;
            v = 0;
            for (int i = 0; i < 4; ++i) {
              const char c = *p_++;
              v <<= 4;
              if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
              else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
              else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
              else return false;
            }
            return true;
          };
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A high surrogate is half a character and must be followed at once by an escaped low
          // one. For D83D and DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate without the high one before it encodes no character.
            return false;
          }
          if (out) {
            // Writes the code point as one to four UTF-8 bytes. U+85AA takes the three-byte branch
            // and becomes E8 96 AA.
            if (cp < 0x80) {
              out->push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
              out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
              out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
              out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
              out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
              out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
              out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
              out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
              out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
              out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
          }
          // The bytes are already in `out`; going on here skips the append of `plain`, which is
          // still 0 for this escape.
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
  }

  // A number in JSON's grammar; an integer one is handed to the slot.
  bool number(Slot slot) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // After a leading zero no further digit is consumed. In 012 the number ends at 0, and the
    // caller then fails on the 1 because it expects a comma or a closing bracket.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // A number written with a fraction or an exponent is valid but fills nothing, so an amount
    // stored as 1000.0 stays empty.
    if (!integer || slot == Slot::none) return true;
    const bool negative = *start == '-';
    std::uint64_t u = 0;
    bool fits = true;
    for (const char* c = negative ? start + 1 : start; c < p_; ++c)
      if (__builtin_mul_overflow(u, 10u, &u) || __builtin_add_overflow(u, static_cast<unsigned>(*c - '0'), &u)) fits = false;
    // An integer beyond 64 bits is still valid JSON: the scan goes on and the member keeps the
    // state it had.
    if (!fits) return true;
    std::optional<std::int64_t> signed_value;
    if (!negative && u <= static_cast<std::uint64_t>(INT64_MAX)) signed_value = static_cast<std::int64_t>(u);
    // The negative range reaches one further than the positive one. For -9223372036854775808, u is
    // 2^63, and the unsigned 0 - u wraps to the bit pattern of INT64_MIN without signed overflow.
    if (negative && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) signed_value = static_cast<std::int64_t>(0 - u);
    if (slot == Slot::user_no && !negative && person_) person_->user_no = u;
    if (slot == Slot::person_id && signed_value && person_) person_->person_id = signed_value;
    if (slot == Slot::amount && signed_value && line_) line_->amount = signed_value;
    return true;
  }

  // Maps a key to its slot by depth, and only while a person or line is being collected. The same
  // key elsewhere, say an amount outside `items`, gets none and changes nothing.
  Slot slot_for(int depth, std::string_view key) const {
    if (depth == 3 && person_) {
      if (key == "user_no") return Slot::user_no;
      if (key == "person_id") return Slot::person_id;
      if (key == "name") return Slot::name;
    } else if (depth == 5 && line_) {
      if (key == "kind") return Slot::kind;
      if (key == "section") return Slot::section;
      if (key == "payment_date") return Slot::payment_date;
      if (key == "amount") return Slot::amount;
      if (key == "nhi_employee_bonus") return Slot::employee_bonus;
      if (key == "nhi_company_salary") return Slot::company_salary;
    }
    return Slot::none;
  }

  // Dereferences person_ and line_ without a test. That holds because slot_for hands out these
  // slots only while the matching record is open; a new slot must keep to the same rule.
  std::string* string_target(Slot slot) {
    switch (slot) {
      case Slot::name: return &person_->name;
      case Slot::kind: return &line_->kind;
      case Slot::section: return &line_->section;
      case Slot::payment_date: return &line_->payment_date;
      default: return nullptr;
    }
  }

  // `key` is the member name the value belongs to at its parent's depth.
  bool value(Slot slot = Slot::none, std::string_view key = {}) {
    if (p_ >= end_) return false;
    // Bounds the recursion between value, object and array, so a deeply nested text is reported as
    // invalid instead of using up the stack.
    if (++depth_ > 64) return false;
    bool ok = false;
    switch (*p_) {
      case '{': ok = object(key); break;
      case '[': ok = array(key); break;
      case '"': {
        std::string* target = string_target(slot);
        // When a key is repeated within an object the last string replaces the earlier one.
        if (target) target->clear();
        ok = string(target);
        break;
      }
      case 't':
        ok = literal("true");
        // The flags start as false, so only `true` has to be recorded. A `false`, a null or a
        // missing key all leave the flag unset.
        if (ok && slot == Slot::employee_bonus) line_->employee_bonus = true;
        if (ok && slot == Slot::company_salary) line_->company_salary = true;
        break;
      case 'f': ok = literal("false"); break;
      case 'n': ok = literal("null"); break;
      default: ok = number(slot);
    }
    --depth_;
    return ok;
  }

  bool object(std::string_view key_in_parent) {
    // depth_ counts this object: the top object is 1, a person 3, a line 5.
    const int depth = depth_;
    // Depth alone does not identify a person, since other members of the top object may also hold
    // objects at depth 3; people_open_ limits this to elements of the `people` array.
    const bool person = depth == 3 && people_open_;
    const bool line = depth == 5 && items_open_ && person_;
    if (person) person_.emplace();
    if (line) line_.emplace();
    (void)key_in_parent;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      std::string key;
      for (;;) {
        skip_ws();
        key.clear();
        // Keys at other depths are never looked at, so they are checked but not copied.
        const bool keep_key = depth == 1 || depth == 3 || depth == 5;
        if (!string(keep_key ? &key : nullptr)) return false;
        skip_ws();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        skip_ws();
        // The key is passed along with the slot because array() needs it to recognise `people` and
        // `items`.
        if (!value(slot_for(depth, key), key)) return false;
        skip_ws();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          break;
        }
        return false;
      }
    }
    if (line) {
      const Line& l = *line_;
      // Two uses decide what is kept: employee bonuses feed the year-to-date total, and gross
      // lines counted as company salary may be carried into the month of payment. All other lines
      // are dropped here, which is what keeps memory small.
      const bool wanted = (l.kind == "bonus" && l.employee_bonus) ||
                          (l.section == "gross" && l.company_salary && l.kind != "deduction");
      if (wanted) person_->lines.push_back(std::move(*line_));
      line_.reset();
    }
    if (person) {
      // Stored even when no line was kept. By now `items` and `user_no` have both been read,
      // whichever came first.
      people.push_back(std::move(*person_));
      person_.reset();
    }
    return true;
  }

  bool array(std::string_view key_in_parent) {
    const int depth = depth_;
    const bool people = depth == 2 && key_in_parent == "people";
    const bool items = depth == 4 && person_ && key_in_parent == "items";
    if (people) people_open_ = true;
    if (items) items_open_ = true;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        // Elements carry neither key nor slot, so a scalar inside an array is checked and dropped.
        if (!value()) return false;
        skip_ws();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          break;
        }
        return false;
      }
    }
    if (people) people_open_ = false;
    if (items) items_open_ = false;
    return true;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool people_open_ = false, items_open_ = false;
  std::optional<Person> person_;
  std::optional<Line> line_;
};

class Run {
 public:
  Run(db::Connection& conn, std::string_view month) : conn_(conn), month_(month) {}

  // The order of the loads matters. The close decides whether pay lines are derived from
  // attendance, the month bounds serve the rate and staff queries, periods() needs the staff list
  // and fills kept_, and person() needs everything before it. Blockers and warnings collect in the
  // snapshot, while an error ends the run at once.
  Result<json> compute() {
    VEKO_TRY(validate_month(month_));
    VEKO_TRY_ASSIGN(const auto closed, conn_.query_value<std::int64_t>(
                                           "SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE month=?1 AND "
                                           "status='closed')",
                                           month_));
    if (closed == 0) return fail("請先完成並鎖定同月份考勤月結，再進行薪資試算");
    // Done before load_staff, which compares these dates as text inside SQL; a malformed date
    // would silently put somebody in or out of the month.
    VEKO_TRY(check_employment_dates());
    VEKO_TRY_ASSIGN(auto bounds, month_bounds(month_));
    first_ = bounds.first;
    last_ = bounds.second;
    VEKO_TRY(load_close());
    VEKO_TRY_ASSIGN(rules_, load_payroll_rules(conn_));
    VEKO_TRY_ASSIGN(const auto unattributed, count_unattributed_legacy_rows(conn_));
    // A blocker does not stop the computation: the figures are produced and the reason is stored
    // with them under `blockers`.
    if (unattributed > 0)
      blockers_.push_back(fmt::format(
          "有 {} 筆舊請假、加班或薪資資料無法確認是哪一位（位置換過人），請在健檢區逐筆指定後再定稿", unattributed));
    VEKO_TRY(load_earlier_runs());
    VEKO_TRY(load_pending_payments());
    for (std::size_t i = 0; i < std::size(kSourceKeys); ++i) {
      // An error for any of the seven tables stops the run, even when nobody on this payroll would
      // have needed that table.
      VEKO_TRY_ASSIGN(sources_.src[i], approved_source_for_month(conn_, kSourceKeys[i], month_));
    }
    VEKO_TRY_ASSIGN(const auto rate, conn_.query_optional<std::int64_t>(
                                         "SELECT rate_bp FROM payroll_disaster_rate_defaults WHERE effective_from<=?1 "
                                         "ORDER BY effective_from DESC LIMIT 1",
                                         first_));
    // The default in force on the first day of the month applies to all of it. With none set the
    // value is 0, which insurance() reads as no default.
    default_disaster_bp_ = rate.value_or(0);
    VEKO_TRY(load_staff());
    VEKO_TRY(load_identities());
    VEKO_TRY(periods());
    VEKO_TRY(load_profiles());
    VEKO_TRY(load_items());
    load_close_sections();
    VEKO_TRY(load_recurring());
    // Runs in the order of staff_, by user number. The order shows in the warnings and in
    // `people`, and each person adds to the company totals left by the one before.
    for (auto& kept : kept_) VEKO_TRY(person(kept));
    return close_run();
  }

 private:
  Result<void> check_employment_dates() {
    VEKO_TRY_ASSIGN(auto st, conn_.prepare("SELECT user_no,COALESCE(employment_start,''),COALESCE(employment_end,'')\n"
                                           "             FROM users WHERE person_kind='staff' ORDER BY user_no"));
    return st.each_row([](db::Statement& r) -> Result<void> {
      const auto user = r.int64(0);
      const std::string start = r.text(1), end = r.text(2);
      // An empty date means not set and passes. A filled one must parse, and the person is named
      // by number so that the record can be found.
      const auto s = start.empty() ? std::nullopt : check_iso_date(start);
      const auto e = end.empty() ? std::nullopt : check_iso_date(end);
      if (!start.empty() && !s) return fail(fmt::format("人員 #{} 的到職日資料「{}」無效；請修正後再試算", user, start));
      if (!end.empty() && !e) return fail(fmt::format("人員 #{} 的離職日資料「{}」無效；請修正後再試算", user, end));
      if (s && e && *e < *s) return fail(fmt::format("人員 #{} 的到職日晚於離職日；請修正任職日期後再試算", user));
      return {};
    });
  }

  // Takes the newest closed version of the attendance month and verifies it before use. Its id,
  // version, schema and digest are kept, because close_run records which close the pay was based
  // on.
  Result<void> load_close() {
    VEKO_TRY_ASSIGN(auto st, conn_.prepare("SELECT id,version,snapshot_json,snapshot_sha256 FROM attendance_period_closes "
                                           "WHERE month=?1 AND status='closed' ORDER BY version DESC LIMIT 1"));
    st.bind(1, month_);
    VEKO_TRY_ASSIGN(const bool row, st.step());
    if (!row) return fail("請先完成並鎖定同月份考勤月結，再進行薪資試算");
    close_id_ = st.int64(0);
    close_version_ = st.int64(1);
    const std::string text = st.text(2);
    close_sha_ = st.text(3);
    // The digest is checked over the raw text before parsing, so a changed close stops the run
    // even when it is still well-formed JSON.
    if (sha256_hex(std::string_view(text)) != close_sha_)
      return fail(fmt::format("{} 的考勤月結快照完整性驗證失敗；已停止薪資試算", month_));
    close_ = json::parse(text, nullptr, false);
    if (close_.is_discarded()) return fail(fmt::format("{} 的考勤月結快照格式無效；已停止薪資試算", month_));
    close_schema_ = close_.is_object() ? json_int(close_, "schema").value_or(0) : 0;
    // Closes of schema 3 and above carry the details from which pay lines are derived. With an
    // older or missing schema, which reads as 0, attendance input is left out and imported items
    // count as entered.
    derived_ = close_schema_ > 2;
    return {};
  }

  // Collects from other months what this month needs: bonuses for the year-to-date total and
  // payments that fall due now. Each month counts through its newest approved or reopened version.
  // A reopened month therefore keeps counting with its old figures until a newer version is
  // approved.
  Result<void> load_earlier_runs() {
    std::vector<std::pair<std::string, std::string>> runs;
    {
      VEKO_TRY_ASSIGN(auto st, conn_.prepare(
                                   "SELECT r.month,r.snapshot_json FROM payroll_runs r\n"
                                   "                 WHERE r.month<>?1 AND r.status IN ('approved','reopened')\n"
                                   "                   AND r.version=(SELECT MAX(x.version) FROM payroll_runs x WHERE "
                                   "x.month=r.month AND x.status IN ('approved','reopened'))"));
      st.bind(1, month_);
      // Months only; the texts are read one at a time below.
      VEKO_TRY(st.each_row([&](db::Statement& r) { runs.emplace_back(r.text(0), std::string()); }));
    }
    for (auto& [month, ignored] : runs) {
      std::string text;
      {
        // Fetches one text at a time, so that only a single month's snapshot is in memory.
        VEKO_TRY_ASSIGN(auto st, conn_.prepare(
                                     "SELECT r.snapshot_json FROM payroll_runs r WHERE r.month=?1 AND r.status IN "
                                     "('approved','reopened') ORDER BY r.version DESC LIMIT 1"));
        st.bind(1, month);
        VEKO_TRY_ASSIGN(const bool row, st.step());
        if (!row) continue;
        text = st.text(0);
      }
      YtdScanner reader(text);
      const bool parsed = reader.scan();
      // Releases the text before the next month is read; the scanner is not used again, and its
      // people hold their own strings.
      text = std::string();
      if (!parsed) return fail(fmt::format("{} 定稿薪資快照格式無效", month));
      for (auto& p : reader.people) {
        if (!p.user_no) continue;
        for (const auto& line : p.lines) {
          // The two tests are independent: a bonus finalised under another month and paid in this
          // one enters both the year-to-date list and the carry-in list.
          if (line.kind == "bonus" && line.employee_bonus)
            ytd_[*p.user_no].push_back(YtdBonus{p.person_id, line.payment_date, line.amount.value_or(0), month});
          if (line.section == "gross" && line.payment_date.starts_with(month_) && line.kind != "deduction" &&
              line.company_salary && line.amount && *line.amount != 0)
            carry_in_.push_back(CarryIn{*p.user_no, p.person_id, p.name, month, *line.amount});
        }
      }
    }
    for (auto& [user, list] : ytd_)
      std::ranges::stable_sort(list, [](const YtdBonus& a, const YtdBonus& b) {
        return std::tie(a.payment_date, a.month) < std::tie(b.payment_date, b.month);
      });
    return {};
  }

  // Warns about items of other months that are paid in this month while their own month has no
  // approved or reopened run. load_earlier_runs cannot see them, so the company premium base lacks
  // them until that month is finalised and this one is computed again.
  Result<void> load_pending_payments() {
    VEKO_TRY_ASSIGN(auto st,
                    conn_.prepare("SELECT i.month,COALESCE(u.name,'#'||i.user_no),i.label,i.amount\n"
                                  "                 FROM live_payroll_items i\n"
                                  "                 LEFT JOIN users u ON u.user_no=i.user_no\n"
                                  "                 WHERE i.month<>?1 AND i.payment_date LIKE ?2\n"
                                  "                   AND i.nhi_company_salary=1 AND i.kind<>'deduction'\n"
                                  "                   AND NOT (i.kind='adjustment' AND i.adjustment_target='after_tax')\n"
                                  "                   AND NOT EXISTS(SELECT 1 FROM payroll_runs r WHERE r.month=i.month AND "
                                  "r.status IN ('approved','reopened'))\n"
                                  "                 ORDER BY i.month,i.id"));
    // The second value is a LIKE pattern: for 2025-07 it is 2025-07-%, which matches all days of
    // that month.
    st.bind_all(month_, month_ + "-%");
    return st.each_row([&](db::Statement& r) {
      const std::string m = r.text(0);
      warnings_.push_back(fmt::format(
          "{} 在 {}（尚未定稿）有一筆於本月發放之「{}」{} 元；待 {} 定稿後再重新試算本月，才會併入本月雇主補充保費費基",
          r.text(1), m, r.text(2), format_thousands(r.int64(3)), m));
    });
  }

  struct Staff {
    std::uint32_t user_no;
    std::string name;
  };

  // Selects two groups: staff whose employment dates overlap the month, and active staff without a
  // start date who do have a live pay profile. An empty end date counts as still employed. Dates
  // compare correctly as text because they are in ISO order.
  Result<void> load_staff() {
    VEKO_TRY_ASSIGN(auto st, conn_.prepare(
                                 "SELECT u.user_no,COALESCE(u.name,'') FROM users u\n"
                                 "             WHERE u.person_kind='staff' AND ((u.employment_start<=?2 AND "
                                 "u.employment_start<>''\n"
                                 "                    AND (u.employment_end IS NULL OR u.employment_end='' OR "
                                 "u.employment_end>=?1))\n"
                                 "                OR (u.employment_status='active' AND (u.employment_start IS NULL OR "
                                 "u.employment_start='')\n"
                                 "                    AND EXISTS(SELECT 1 FROM live_payroll_profiles p WHERE "
                                 "p.user_no=u.user_no)))\n"
                                 "             ORDER BY u.user_no"));
    st.bind_all(first_, last_);
    return st.each_row(
        [&](db::Statement& r) { staff_.push_back(Staff{static_cast<std::uint32_t>(r.int64(0)), r.text(1)}); });
  }

  // Retired identities are left out, so a user number that passed to somebody else leads to its
  // present holder.
  Result<void> load_identities() {
    VEKO_TRY_ASSIGN(auto st, conn_.prepare("SELECT user_no,id FROM person_identity WHERE retired_at IS NULL"));
    return st.each_row([&](db::Statement& r) { identities_[r.int64(0)] = r.int64(1); });
  }
  std::optional<std::int64_t> identity(std::uint32_t user_no) const {
    const auto it = identities_.find(user_no);
    return it == identities_.end() ? std::nullopt : std::optional(it->second);
  }
  static json opt_json(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

  // Records somebody who gets no pay figures: a warning, an entry with the reason, and complete_
  // set to false, after which close_run gives null for the company's supplementary premium.
  // Members in `extra` are added to the entry and replace those of the same name.
  void exclude(std::uint32_t user_no, const std::string& name, const json& profile_id, const std::string& reason,
               json extra = json::object()) {
    warnings_.push_back(fmt::format("{} 未納入本月試算：{}", name, reason));
    json entry{{"user_no", user_no}, {"person_id", opt_json(identity(user_no))}, {"name", name},
               {"profile_id", profile_id}, {"excluded", true},                 {"reason", reason}};
    for (auto& [k, v] : extra.items()) entry[k] = v;
    complete_ = false;
    excluded_.insert(user_no);
    people_.push_back(std::move(entry));
  }

  struct Kept {
    Staff staff;
    PayPeriod period;
  };

  // Sorts the staff by their pay period into three outcomes: no profile, excluded with a reason,
  // or kept for person(). It also compares daily and hourly rates with the minimum wage, which
  // gives warnings only.
  Result<void> periods() {
    std::int64_t without = 0;
    for (const Staff& s : staff_) {
      VEKO_TRY_ASSIGN(auto outcome, payroll_period_for_person(conn_, s.user_no, month_));
      if (std::holds_alternative<PeriodNoProfile>(outcome)) {
        ++without;
        continue;
      }
      if (auto* ex = std::get_if<PeriodExcluded>(&outcome)) {
        exclude(s.user_no, s.name, opt_json(ex->profile_id), ex->reason);
        continue;
      }
      auto& period = std::get<PayPeriod>(outcome);
      for (const auto& seg : period.segments) {
        if (seg.pay_type == "monthly") continue;
        const std::string day = write_date(seg.from);
        VEKO_TRY_ASSIGN(const auto minimum, minimum_wage_on(conn_, day));
        if (!minimum) continue;
        const bool daily = seg.pay_type == "daily";
        // The minimum is stored per hour and a daily rate is held against eight hours of it: with
        // an hourly minimum of 200 a daily rate below 1,600 is reported. The date is the start of
        // the segment, so one month may use two minimums.
        const auto floor = daily ? mul_div({minimum->hourly, 8}, 1).value_or(INT64_MAX) : minimum->hourly;
        if (seg.rate < floor)
          warnings_.push_back(fmt::format("{} 的{} {} 元低於基本{}（{} 起 {} 元）⚠", s.name, daily ? "日薪" : "時薪",
                                          format_thousands(seg.rate), daily ? "時薪 × 8" : "時薪", day,
                                          format_thousands(floor)));
      }
      kept_.push_back(Kept{s, std::move(period)});
    }
    // Tested after the loop so that the message can give the full number of people without a
    // profile.
    if (without > 0)
      return fail(fmt::format(
          "有 {} 位在職人員尚未設定本月份薪資；請建立薪資設定，或明確排除並註明原因後再試算", without));
    // Excluded people are already in people_, so a month in which everybody is excluded still
    // gives a snapshot.
    if (kept_.empty() && people_.empty()) return fail("沒有已設定薪資的人員；請先建立生效中的人員薪資設定");
    return {};
  }

  // Loads all live versions, keyed by id and not by person, because a pay period names two
  // versions by id: one for the settings and one for the insurance grades.
  Result<void> load_profiles() {
    VEKO_TRY_ASSIGN(auto st, conn_.prepare(
                                 "SELECT id,effective_from,labor_wage,health_wage,pension_wage,disaster_wage,\n"
                                 "                        health_dependents,tax_dependents,employer_pension_rate,"
                                 "voluntary_pension_rate,\n"
                                 "                        disaster_rate_bp,included,exception_note,monthly_withholding_"
                                 "method,tax_residency,\n"
                                 "                        pay_type,daily_rate,hourly_rate,work_time_type,labor_status,"
                                 "health_status,pension_status\n"
                                 "                 FROM live_payroll_profiles"));
    return st.each_row([&](db::Statement& r) {
      Profile p;
      p.id = r.int64(0);
      p.effective_from = r.text(1);
      p.labor_wage = r.int64(2);
      p.health_wage = r.int64(3);
      p.pension_wage = r.int64(4);
      p.disaster_wage = r.int64(5);
      p.health_dependents = r.int64(6);
      p.tax_dependents = r.int64(7);
      p.employer_pension_rate = r.real(8);
      p.voluntary_pension_rate = r.real(9);
      p.disaster_rate_bp = r.int64(10);
      p.included = r.int64(11) != 0;
      p.exception_note = r.text(12);
      p.monthly_withholding_method = r.text(13);
      p.tax_residency = r.text(14);
      p.pay_type = r.text(15);
      p.daily_rate = r.int64(16);
      p.hourly_rate = r.int64(17);
      p.work_time_type = r.text(18);
      p.labor_status = r.text(19);
      p.health_status = r.text(20);
      p.pension_status = r.text(21);
      profiles_.emplace(p.id, std::move(p));
    });
  }

  // Groups the month's entered items by user number in order of payment date. person() takes out
  // the group it uses, and whatever remains makes close_run fail.
  Result<void> load_items() {
    VEKO_TRY_ASSIGN(auto st, conn_.prepare(
                                 "SELECT user_no,id,kind,label,amount,note,nhi_company_salary,nhi_employee_bonus,"
                                 "payment_date,withholding_method,adjustment_target,origin\n"
                                 "                 FROM live_payroll_items WHERE month=?1 ORDER BY payment_date,id"));
    st.bind(1, month_);
    return st.each_row([&](db::Statement& r) {
      items_[r.int64(0)].push_back(json{{"id", r.int64(1)},
                                        {"kind", r.text(2)},
                                        {"label", r.text(3)},
                                        {"amount", r.int64(4)},
                                        {"note", r.text(5)},
                                        {"nhi_company_salary", r.int64(6) != 0},
                                        {"nhi_employee_bonus", r.int64(7) != 0},
                                        {"payment_date", r.text(8)},
                                        {"withholding_method", r.text(9)},
                                        {"adjustment_target", r.text(10)},
                                        {"origin", r.text(11)}});
    });
  }

  // Sorts the close's attendance rows by person as pointers into close_, without copying them.
  // close_ must therefore not be changed or moved once this has run. Rows without an integer
  // user_no are passed over, and an older close leaves attendance_ empty.
  void load_close_sections() {
    if (!derived_ || !close_.is_object()) return;
    auto group = [&](const json* list, auto member) {
      if (list == nullptr || !list->is_array()) return;
      for (const json& e : *list) {
        if (!e.is_object()) continue;
        const auto user = e.find("user_no");
        if (user == e.end() || !user->is_number_integer()) continue;
        (attendance_[user->get<std::int64_t>()].*member).push_back(&e);
      }
    };
    auto member = [&](const json& o, std::string_view key) -> const json* {
      if (!o.is_object()) return nullptr;
      const auto it = o.find(key);
      return it == o.end() ? nullptr : &*it;
    };
    group(member(close_, "daily_rows"), &AttendanceInput::daily_rows);
    group(member(close_, "comp_off_expired"), &AttendanceInput::comp_off_expired);
    if (const json* leave = member(close_, "leave")) {
      group(member(*leave, "requests"), &AttendanceInput::leave_requests);
      group(member(*leave, "year_to_date"), &AttendanceInput::year_to_date);
      if (leave->is_object()) day_minutes_ = json_int(*leave, "day_minutes");
    }
  }

  // Recurring items hang on the person's identity and not on the user number, so they do not pass
  // to a new holder of the same number. Both end months are included, and an empty to_month means
  // no end. Months compare as text.
  Result<void> load_recurring() {
    VEKO_TRY_ASSIGN(auto st, conn_.prepare(
                                 "SELECT person_id,id,kind,label,amount,counts_as_wage,from_month,to_month,prorate_on_"
                                 "partial_month\n"
                                 "             FROM payroll_recurring_items\n"
                                 "             WHERE from_month<=?1 AND (to_month='' OR to_month>=?1)\n"
                                 "             ORDER BY id"));
    st.bind(1, month_);
    return st.each_row([&](db::Statement& r) {
      recurring_[r.int64(0)].push_back(json{{"id", r.int64(1)},
                                            {"kind", r.text(2)},
                                            {"label", r.text(3)},
                                            {"amount", r.int64(4)},
                                            {"counts_as_wage", r.int64(5) != 0},
                                            {"from_month", r.text(6)},
                                            {"to_month", r.text(7)},
                                            {"prorate_on_partial_month", r.int64(8) != 0}});
    });
  }

  // When the pay type changes within the month the last segment decides. Without segments the
  // profile's own type is used, with part_time reported as hourly.
  static std::string normalised_pay_type(const PayPeriod& p, const Profile& prof) {
    if (!p.segments.empty()) return p.segments.back().pay_type;
    return prof.pay_type == "part_time" ? "hourly" : prof.pay_type;
  }

  // Turns an entered item into a pay line. Deductions and adjustments aimed at after_tax go to the
  // after-tax section, the rest to gross. Other members, such as the payment date, are copied over
  // unchanged.
  static json manual_line(const json& item) {
    json line = item;
    const std::string kind = line_text(item, "kind");
    const bool after_tax = kind == "deduction" || (kind == "adjustment" && line_text(item, "adjustment_target") == "after_tax");
    line["source"] = line_text(item, "origin") == "legacy_import" ? "legacy_import" : "manual";
    line["key"] = fmt::format("item:{}", json_int(item, "id").value_or(0));
    line["section"] = after_tax ? "after_tax" : "gross";
    const std::int64_t amount = line_amount(item);
    // Deductions are entered as positive amounts and stored as negative ones: 500 becomes -500.
    // Adjustments keep the sign they were entered with.
    line["amount"] = kind == "deduction" ? -amount : amount;
    if (kind == "adjustment") {
      // For an adjustment the section decides about tax and premium, replacing what the item
      // itself said: a gross one is taxed with the monthly pay and counts as company salary, an
      // after-tax one does neither.
      line["withholding_method"] = after_tax ? "none" : "monthly_table";
      line["nhi_company_salary"] = !after_tax;
      line["rule_ref"] = "R11";
    } else {
      line["rule_ref"] = nullptr;
    }
    line["formula"] = line_text(item, "note");
    return line;
  }

  // Premiums and pension of one person; fills `ins` and the disaster members of `inputs`.
  Result<void> insurance(const std::string& name, const Profile& set, const Profile& grade, const PayPeriod& period,
                         json& ins, json& inputs) {
    std::int64_t rate = set.disaster_rate_bp;
    std::string source = "profile";
    // The person's own rate comes first and the company default fills in for 0. With neither, the
    // rate stays 0, which stops the run below for anybody insured against occupational accidents.
    if (default_disaster_bp_ > 0 && set.disaster_rate_bp == 0) {
      rate = default_disaster_bp_;
      source = "company_default";
    }
    inputs["disaster_rate_basis_points"] = rate;
    inputs["disaster_rate_source"] = source;
    const bool disaster_insured = set.labor_status == "standard" || set.labor_status == "disaster_only";
    if (disaster_insured) {
      if (rate == 0)
        return fail(fmt::format("{} 尚未設定公司核定職災費率；請在薪資規則設定公司預設費率，或在人員薪資設定填寫後再試算", name));
      if (grade.disaster_wage == 0) return fail(fmt::format("{} 尚未設定職災投保薪資；請在人員薪資設定填寫後再試算", name));
      if (grade.disaster_wage > 72800) return fail(fmt::format("{} 的職災投保薪資超過法定上限 72,800 元", name));
      VEKO_TRY_ASSIGN(const json* labour, sources_.json_table(kLaborGrade));
      VEKO_TRY_ASSIGN(bool listed, labor_grade_listed(*labour, grade.disaster_wage));
      // This wage may stand in either of two tables, so the pension grades are tried only after
      // the labour grades did not list it.
      if (!listed) {
        VEKO_TRY_ASSIGN(const json* pension, sources_.json_table(kPension));
        VEKO_TRY_ASSIGN(listed, pension_grade_listed(*pension, grade.disaster_wage));
      }
      if (!listed) return fail(fmt::format("{} 的職災投保薪資不在目前核准級距表", name));
    }
    if (set.labor_status == "standard") {
      VEKO_TRY_ASSIGN(const json* labour, sources_.json_table(kLaborGrade));
      VEKO_TRY_ASSIGN(const bool listed, labor_grade_listed(*labour, grade.labor_wage));
      if (!listed) return fail(fmt::format("{} 的勞保投保薪資不在目前核准級距表", name));
    }
    if (set.health_status == "standard") {
      VEKO_TRY_ASSIGN(const OfficialTable* table, sources_.csv_table(kHealthGrade));
      // A cell that holds no amount compares unequal to the wage, so unreadable rows count as not
      // matching.
      const bool listed = std::ranges::any_of(table->rows, [&](const auto& row) {
        return money_cell(table_cell(*table, row, "月投保金額")) == grade.health_wage;
      });
      if (!listed) return fail(fmt::format("{} 的健保投保金額不在目前核准級距表", name));
    }
    if (set.pension_status == "standard") {
      VEKO_TRY_ASSIGN(const json* pension, sources_.json_table(kPension));
      VEKO_TRY_ASSIGN(const bool listed, pension_grade_listed(*pension, grade.pension_wage));
      if (!listed) return fail(fmt::format("{} 的勞退月提繳工資不在目前核准級距表", name));
    }
    const std::int64_t days = period.insured_days;
    // Labour premiums are charged in thirtieths of a month: 1,000 for 10 insured days gives 333.
    // From 30 days on the table amount is used unchanged.
    auto prorate = [&](std::int64_t amount) -> std::optional<std::int64_t> {
      if (days >= 30) return amount;
      return mul_div({amount, days}, 30);
    };
    std::int64_t labor_employee = 0, labor_employer = 0;
    if (set.labor_status == "standard") {
      VEKO_TRY_ASSIGN(const json* share, sources_.json_table(kLaborShare));
      if (!share->is_array()) return fail("勞就保費率表格式無效");
      const json* row = nullptr;
      for (const json& e : *share)
        if (json_member_amount(e, "投保薪資") == grade.labor_wage) {
          row = &e;
          break;
        }
      if (row == nullptr) return fail("勞保投保級距找不到此金額；請核對人員設定");
      const auto emp = prorate(json_member_amount(*row, "勞工應負擔保費金額"));
      const auto er = prorate(json_member_amount(*row, "單位應負擔保費金額"));
      if (!emp || !er) return person_overflow(name);
      labor_employee = *emp;
      labor_employer = *er;
    }
    std::int64_t health_employee = 0, health_employer = 0;
    // The health premium is the full table amount or nothing, as health_charged says; it is not
    // split by days. The number of dependants picks the column, so 2 reads 本人+2眷口負擔金額, and a
    // number the table has no column for stops the run.
    if (set.health_status == "standard" && period.health_charged) {
      const std::string column = set.health_dependents == 0 ? std::string("本人負擔金額")
                                                            : fmt::format("本人+{}眷口負擔金額", set.health_dependents);
      VEKO_TRY_ASSIGN(const OfficialTable* table, sources_.csv_table(kHealthShare));
      const std::vector<std::string>* row = nullptr;
      for (const auto& r : table->rows)
        if (money_cell(table_cell(*table, r, "月投保金額")) == grade.health_wage) {
          row = &r;
          break;
        }
      if (row == nullptr) return fail("健保費分擔表找不到投保金額；請核對人員設定");
      const auto emp = money_cell(table_cell(*table, *row, column));
      if (!emp) return fail("健保表缺少符合眷屬數的員工負擔欄");
      const auto er = money_cell(table_cell(*table, *row, "投保單位負擔金額"));
      if (!er) return fail("健保表缺少投保單位負擔欄");
      health_employee = *emp;
      health_employer = *er;
    }
    std::int64_t pension_base = 0;
    if (set.pension_status == "standard") {
      if (grade.pension_wage < 1) return fail("勞退月提繳工資必須大於 0");
      VEKO_TRY_ASSIGN(const json* pension, sources_.json_table(kPension));
      VEKO_TRY_ASSIGN(pension_base, pension_bracket(*pension, grade.pension_wage));
    }
    // A month counts as 30 days at most, so a 31st insured day does not raise the pension or
    // accident amounts.
    const std::int64_t d = std::min<std::int64_t>(days, 30);
    // Turns percent into basis points, rounded to the nearest whole one: 6.0 becomes 600. Working
    // in integers from here on keeps binary fractions out of the money.
    const auto bp = [](double percent) { return static_cast<std::int64_t>(percent * 100 + (percent < 0 ? -0.5 : 0.5)); };
    // The divisor 300000 is 10,000 basis points times 30 days. A base of 45,800 at 600 for 30 days
    // gives 2,748. It is one division, so there is one rounding.
    const auto pension_employer = mul_div({pension_base, d, bp(set.employer_pension_rate)}, 300000);
    const auto pension_voluntary = mul_div({pension_base, d, bp(set.voluntary_pension_rate)}, 300000);
    // Same divisor as above: 45,800 at 21 basis points for 30 days is 96.18 and becomes 96.
    // Without accident cover the base is 0, and so is the result.
    const auto disaster = mul_div({disaster_insured ? grade.disaster_wage : 0, rate, d}, 300000);
    if (!pension_employer || !pension_voluntary || !disaster) return person_overflow(name);
    ins["labor_employee"] = labor_employee;
    ins["labor_employer"] = labor_employer;
    ins["health_employee"] = health_employee;
    ins["health_employer"] = health_employer;
    ins["pension_base"] = pension_base;
    ins["pension_employer"] = *pension_employer;
    ins["pension_voluntary"] = *pension_voluntary;
    ins["disaster_employer"] = *disaster;
    return {};
  }

  // Finds the first row whose wage range contains `wage` and returns its monthly contribution
  // base. Ranges are text, either up to an amount (以下), from an amount (以上) or between two
  // amounts, and the limits themselves belong to the range. No matching row is an error, never a
  // base of 0.
  static Result<std::int64_t> pension_bracket(const json& table, std::int64_t wage) {
    if (!table.is_array()) return fail("勞退級距表格式無效");
    auto has_digit = [](std::string_view t) { return std::ranges::any_of(t, [](char c) { return c >= '0' && c <= '9'; }); };
    for (const json& e : table) {
      if (!e.is_object()) continue;
      const auto it = e.find("實際工資/執行業務所得");
      if (it == e.end() || !it->is_string()) continue;
      const std::string_view t = it->get_ref<const std::string&>();
      // Rows without a digit, such as repeated headings, hold no range to compare.
      if (!has_digit(t)) continue;
      bool match = false;
      if (t.find("以下") != std::string_view::npos) {
        match = wage <= digits_amount(t);
      } else if (t.find("以上") != std::string_view::npos) {
        match = wage >= digits_amount(t);
      } else {
        for (std::string_view sep : {"至", "~", "～"}) {
          const auto at = t.find(sep);
          if (at == std::string_view::npos) continue;
          const auto left = t.substr(0, at), right = t.substr(at + sep.size());
          // A separator counts only with a number on both sides; otherwise the next one is tried.
          // The first that qualifies decides, whether the wage matches or not.
          if (!has_digit(left) || !has_digit(right)) continue;
          match = digits_amount(left) <= wage && wage <= digits_amount(right);
          break;
        }
      }
      if (!match) continue;
      const std::int64_t base = json_member_amount(e, "月提繳工資金額/月提繳執行業務所得金額");
      if (base <= 0) return fail("勞退月提繳級距金額無效");
      return base;
    }
    return fail("勞退月提繳級距找不到此薪資");
  }

  // The overtime codes whose minutes use up the monthly 46 hours. withholding() treats 20 and 30
  // apart, and a code in neither group adds nothing to the exempt amount.
  static bool pool_code(int c) {
    return c == 0 || c == 1 || c == 10 || c == 11 || c == 12 || c == 21 || c == 22 || c == 31 || c == 32;
  }

  // Tax-free meal and overtime, monthly and non-monthly withholding.
  Result<void> withholding(const std::string& name, const Profile& set, const std::vector<json>& items,
                           std::int64_t base_salary, json& entry, json& ins) {
    // Needs insurance() to have run, since it reads pension_voluntary from `ins`. It leaves the
    // two exempt amounts in meal_exempt_ and ot_exempt_ for supplementary(), and the tax in `ins`.
    CheckedSum meal_sum;
    for (const json& l : items)
      if (gross(l) && (line_text(l, "kind") == "meal" || adjustment_for(l, "meal"))) meal_sum.add(line_amount(l));
    const auto meal_total = meal_sum.value();
    if (!meal_total) return person_overflow(name);
    const std::int64_t meal = *meal_total;
    // At most 3,000 of the meal pay is free of tax: 3,400 gives 3,000 exempt and 400 taxed. A
    // total pushed below zero by adjustments gives 0.
    const std::int64_t meal_exempt = std::clamp<std::int64_t>(meal, 0, 3000);
    std::string meal_formula;
    if (meal >= 1)
      meal_formula = meal > 3000 ? fmt::format("伙食費 {} 元，3,000 元免稅、{} 元應稅", format_thousands(meal),
                                               format_thousands(meal - 3000))
                                 : fmt::format("伙食費 {} 元，在每月 3,000 元內全數免稅", format_thousands(meal));

    // P and Qs are minutes and pay that count towards the 46 hours, H and Es those of holidays
    // within eight hours, and As the overtime adjustments, which carry no minutes.
    std::int64_t P = 0, H = 0;
    CheckedSum Qs, Es, As;
    bool comp = false;
    for (const json& l : items) {
      if (!gross(l)) continue;
      const std::string kind = line_text(l, "kind");
      const std::int64_t minutes = json_int(l, "minutes").value_or(0);
      if (kind == "overtime") {
        const std::string key = line_text(l, "key");
        const auto a = key.find(':');
        const auto b = a == std::string::npos ? a : key.find(':', a + 1);
        if (a == std::string::npos) continue;
        // Takes the code from between the first two colons of the key, or from all that follows
        // when there is only one: in a key shaped like name:21:rest it is 21. The limit of three
        // digits keeps stoi within range.
        const std::string field = key.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        int code = -1;
        if (!field.empty() && field.size() <= 3 && std::ranges::all_of(field, [](char c) { return c >= '0' && c <= '9'; }))
          code = std::stoi(field);
        if (code < 0 || code > 255) continue;
        if (pool_code(code)) {
          P += minutes;
          Qs.add(line_amount(l));
        } else if (code == 20 || code == 30) {
          H += minutes;
          Es.add(line_amount(l));
        }
      } else if (kind == "comp_off_expired") {
        // Expired compensatory leave that is paid out counts as overtime within the 46 hours; the
        // flag only adds a remark to the explanation.
        P += minutes;
        Qs.add(line_amount(l));
        comp = true;
      } else if (adjustment_for(l, "overtime")) {
        As.add(line_amount(l));
      }
    }
    if (!Qs.value() || !Es.value() || !As.value()) return person_overflow(name);
    const std::int64_t Q = *Qs.value(), E = *Es.value(), A = *As.value();
    const auto AQ = add(A, Q);
    if (!AQ) return person_overflow(name);
    std::int64_t F = 0, G = E;
    // Without minutes in the pool there is nothing to spread an adjustment over. A negative one
    // then lowers the holiday pay, and a positive one stays taxable because no exempt hours stand
    // behind it.
    if (P < 1) {
      if (A < 0 && H > 0) {
        const auto g = add(E, A);
        if (!g) return person_overflow(name);
        G = *g;
      }
    } else if (*AQ >= 1) {
      // 2760 minutes are 46 hours. Beyond that the exempt part is the share of the pay that falls
      // on the first 46: 3,000 minutes for 12,000 give 2760 × 12,000 / 3,000 = 11,040.
      const auto f = mul_div({std::min<std::int64_t>(P, 2760), *AQ}, P);
      if (!f) return person_overflow(name);
      F = *f;
    }
    const auto T = add(E, *AQ);
    if (!T) return person_overflow(name);
    const std::int64_t hol = std::max<std::int64_t>(G, 0);
    const auto fg = add(F, hol);
    if (!fg) return person_overflow(name);
    // Capped at the actual total, because an adjustment can take more from the pool than it holds.
    // With holiday pay of 2,000 and a pool of -500 the total is 1,500, and that is the exempt
    // amount, not 2,000.
    const std::int64_t ot_exempt = *T < 1 ? 0 : std::min(*fg, *T);
    const std::int64_t hours = P / 60, mins = P % 60;
    std::string f;
    // These branches only word the explanation and leave the amounts alone. Their order matters: a
    // total of nothing comes first, then no minutes at all, so the later texts can rely on having
    // hours to mention.
    if ((*T < 1 && P + H >= 1) || *T < 0) {
      f = fmt::format("加班費調整後合計 {} 元，免稅額為 0 元", format_thousands(*T));
    } else if (P + H < 1) {
      if (A >= 1) f = fmt::format("沒有可計免稅的加班時數，加班費調整 {} 元全數應稅", format_thousands(A));
    } else if (H >= 1 && P == 0) {
      f = fmt::format("國定／例假 8 小時內加發 {} 元全數免稅（不佔每月 46 小時額度）{}", format_thousands(hol),
                      A < 1 ? std::string() : fmt::format("；另調整 {} 元應稅", format_thousands(A)));
    } else if (P > 2760 && G > 0) {
      f = fmt::format("應計 46 小時額度加班 {} 小時 {} 分（超過 46 小時，免稅 {} 元）＋國定／例假 8 小時內全數免稅 {} 元＝免稅 {} "
                      "元，其餘應稅",
                      hours, mins, format_thousands(F), format_thousands(hol), format_thousands(ot_exempt));
    } else if (P > 2760) {
      f = fmt::format("平日＋休息日（含國定／例假第 9 小時起）加班 {} 小時 {} 分，超過每月 46 小時；加班費 {} 元 × 46 小時 ÷ "
                      "實際時數＝免稅 {} 元，其餘應稅",
                      hours, mins, format_thousands(*AQ), format_thousands(ot_exempt));
    } else if (G >= 1) {
      f = fmt::format("應計 46 小時額度加班 {} 小時 {} 分（{} 元）與國定／例假 8 小時內加發（{} 元），合計免稅 {} 元", hours,
                      mins, format_thousands(*AQ), format_thousands(hol), format_thousands(ot_exempt));
    } else {
      f = fmt::format("平日＋休息日（含國定／例假第 9 小時起）加班 {} 小時 {} 分，在每月 46 小時內，加班費 {} 元全數免稅", hours,
                      mins, format_thousands(ot_exempt));
    }
    if (comp && !f.empty()) f = fmt::format("{}（含補休屆期折發）", f);
    entry["tax_exempt"] = json{
        {"meal", {{"total", meal}, {"exempt", meal_exempt}, {"formula", meal_formula}, {"rule_ref", "R2"}}},
        {"overtime",
         {{"total", *T},
          {"minutes", P + H},
          {"pool46_minutes", P},
          {"holiday_8h_exempt", hol},
          {"exempt", ot_exempt},
          {"formula", f},
          {"rule_ref", "R3"},
          {"note", "國定假日與例假 8 小時內加發全數免稅且不佔 46 小時額度，第 9 小時起計入 46 小時限額"}}}};
    // Overwritten for each person; supplementary() must follow for the same person before the next
    // one starts.
    meal_exempt_ = meal_exempt;
    ot_exempt_ = ot_exempt;

    CheckedSum monthly_lines;
    for (const json& l : items)
      if (gross(l) && line_text(l, "withholding_method") == "monthly_table") monthly_lines.add(line_amount(l));
    if (!monthly_lines.value()) return total_overflow("月薪扣繳基礎");
    // The monthly tax base is base salary plus the gross lines marked monthly_table, less the
    // exempt meal and overtime pay and the voluntary pension contribution. Once a step overflows
    // the value stays empty through the rest.
    std::optional<std::int64_t> taxable = add(*monthly_lines.value(), base_salary);
    if (taxable) taxable = sub(*taxable, meal_exempt);
    if (taxable) taxable = sub(*taxable, ot_exempt);
    if (taxable) taxable = sub(*taxable, ins["pension_voluntary"].get<std::int64_t>());
    if (!taxable) return person_overflow(name);
    if (*taxable < 0) {
      warnings_.push_back(fmt::format("{} 的月薪扣繳稅基（扣除免稅額與勞退自提後）低於 0，以 0 計", name));
      taxable = 0;
    }
    entry["monthly_taxable"] = *taxable;
    VEKO_TRY_ASSIGN(const OfficialTable* table, sources_.csv_table(kWithholding));
    // Worked out once per run and then shared, since it depends only on the withholding table and
    // not on the person.
    if (!threshold_) {
      VEKO_TRY_ASSIGN(const auto t, withholding_start_threshold(*table));
      threshold_ = t;
    }
    std::int64_t monthly = 0;
    if (set.monthly_withholding_method == "table") {
      auto tax = withholding_tax(*table, static_cast<int>(set.tax_dependents), *taxable);
      if (!tax) {
        // At high pay the likely cause is a table without an open top row, so the message adds
        // what to do; below that the table's own error is passed on unchanged.
        if (*taxable >= 200000)
          return fail(fmt::format("{}：{}（月薪應稅所得達 200,000 元以上；若扣繳表無高薪「以上」級距列請更新，或改採 5% 扣繳）",
                                  name, tax.error().message));
        return std::unexpected(tax.error());
      }
      monthly = *tax;
    } else if (set.monthly_withholding_method == "five_percent") {
      const auto v = mul_div({*taxable, 5}, 100);
      if (!v) return person_overflow(name);
      // Tax of up to 2,000 is not withheld: 40,000 gives exactly 2,000 and so 0, while 40,010
      // gives 2,000.5, rounded to 2,001, and is withheld in full.
      monthly = *v <= 2000 ? 0 : *v;
    } else {
      return fail(fmt::format("{} 的月薪扣繳方式無效", name));
    }
    // Payments outside the monthly pay are taxed per payment date, so two bonuses paid on one day
    // are added before the threshold is applied.
    std::map<std::string, CheckedSum> by_date;
    for (const json& l : items) {
      const std::string kind = line_text(l, "kind");
      if ((kind == "earning" || kind == "bonus") && line_text(l, "withholding_method") == "nonmonthly_5")
        by_date[line_text(l, "payment_date")].add(line_amount(l));
    }
    CheckedSum nonmonthly;
    for (const auto& [date, sum] : by_date) {
      if (!sum.value()) return person_overflow(name);
      // Below the threshold nothing is withheld; from it on the 5% applies to the whole sum and
      // not just to the excess.
      if (*sum.value() < *threshold_) continue;
      const auto v = mul_div({*sum.value(), 5}, 100);
      if (!v) return person_overflow(name);
      nonmonthly.add(*v);
    }
    if (!nonmonthly.value()) return person_overflow(name);
    const auto total = add(monthly, *nonmonthly.value());
    if (!total) return person_overflow(name);
    ins["withholding_monthly"] = monthly;
    ins["withholding_nonmonthly"] = *nonmonthly.value();
    ins["withholding"] = *total;
    return {};
  }

  // Finds the health-insured wage that applies to a bonus paid on `date`: the one in force at the
  // end of that month, or on the last day of employment if that is earlier. `seen` keeps the
  // answers by date for one person. Without a usable date or a matching profile the fallback
  // stands.
  Result<std::int64_t> insured_on(std::uint32_t user_no, const std::string& date, std::int64_t fallback,
                                  std::unordered_map<std::string, std::int64_t>& seen) {
    if (date.size() < 7) return fallback;
    if (auto it = seen.find(date); it != seen.end()) return it->second;
    auto month_end = month_bounds(date.substr(0, 7));
    std::string day = month_end ? month_end->second : date;
    // The outer optional is empty when there is no such user, the inner one when the user has no
    // end date; both leave the end of the month in place.
    VEKO_TRY_ASSIGN(const auto end, conn_.query_optional<std::optional<std::string>>(
                                        "SELECT NULLIF(COALESCE(employment_end,''),'') FROM users WHERE user_no=?1",
                                        static_cast<std::int64_t>(user_no)));
    if (end && *end && **end < day) day = **end;
    VEKO_TRY_ASSIGN(const auto wage, conn_.query_optional<std::int64_t>(
                                         "SELECT health_wage FROM live_payroll_profiles\n"
                                         "             WHERE user_no=?1 AND effective_from<=?2 AND "
                                         "COALESCE(NULLIF(insured_from,''),effective_from)<=?2\n"
                                         "             ORDER BY COALESCE(NULLIF(insured_from,''),effective_from) DESC, "
                                         "effective_from DESC, id DESC LIMIT 1",
                                         static_cast<std::int64_t>(user_no), day));
    const std::int64_t v = wage.value_or(fallback);
    seen.emplace(date, v);
    return v;
  }

  // Works out two separate premiums: the employee's, on bonuses above four times the insured wage
  // within the year, and this person's share of the company's base, which is only added up here
  // and priced in close_run. It must follow withholding(), whose exempt amounts it subtracts.
  Result<void> supplementary(const std::string& name, std::uint32_t user_no, std::optional<std::int64_t> pid,
                             const Profile& set, const Profile& grade, const PayPeriod& period,
                             const std::vector<json>& items, json& ins) {
    std::vector<const json*> bonuses;
    for (const json& l : items)
      if (line_text(l, "kind") == "bonus" && line_flag(l, "nhi_employee_bonus")) bonuses.push_back(&l);
    std::int64_t premium = 0, base_sum = 0;
    // Somebody insured elsewhere pays no bonus premium through this payroll; a warning with the
    // total replaces it and both figures stay 0.
    if (set.health_status != "standard") {
      if (!bonuses.empty()) {
        CheckedSum s;
        for (const json* b : bonuses) s.add(line_amount(*b));
        if (!s.value()) return person_overflow(name);
        warnings_.push_back(fmt::format(
            "{} 健保狀態為非本單位加保，本月獎金 {} 元未代扣個人 4 倍投保金額補充保費；若屬兼職所得達門檻請另行評估", name,
            format_thousands(*s.value())));
      }
    } else if (!bonuses.empty()) {
      // The premium depends on what was paid earlier in the year, so bonuses are taken by payment
      // date, then by id to keep the result the same on each run.
      std::ranges::stable_sort(bonuses, [](const json* a, const json* b) {
        return std::pair(line_text(*a, "payment_date"), json_int(*a, "id").value_or(0)) <
               std::pair(line_text(*b, "payment_date"), json_int(*b, "id").value_or(0));
      });
      static const std::vector<YtdBonus> kNone;
      const auto ytd_it = ytd_.find(user_no);
      const auto& ytd = ytd_it == ytd_.end() ? kNone : ytd_it->second;
      std::unordered_map<std::string, std::int64_t> insured_cache;
      std::int64_t prior_this_month = 0;  // this month's bonuses of the same year counted so far
      std::string prior_year;
      std::optional<std::int64_t> last_c;
      std::string last_date;
      std::optional<std::int64_t> last_id;
      for (std::size_t i = 0; i < bonuses.size(); ++i) {
        const json& b = *bonuses[i];
        const std::string date = line_text(b, "payment_date");
        const std::string year = date.substr(0, std::min<std::size_t>(4, date.size()));
        const auto id = json_int(b, "id");
        // The yearly total starts again with each payment year; the sort above has put the dates
        // of one year next to each other.
        if (year != prior_year) {
          prior_year = year;
          prior_this_month = 0;
        }
        std::int64_t c = 0;
        if (last_c && date == last_date && id.value_or(0) == last_id.value_or(0)) {
          c = *last_c;
        } else {
          CheckedSum earlier;
          for (const YtdBonus& y : ytd) {
            // When both sides know the identity it decides, which keeps a former holder of this
            // user number out of the total. Otherwise the shared number is enough.
            if (y.person_id && pid && *y.person_id != *pid) continue;
            if (!y.payment_date.starts_with(year)) continue;
            // Counts what was paid before this date. Of payments on the same date, those from runs
            // of earlier months go first, so two months paying on one day do not both leave the
            // other out.
            if (y.payment_date < date || (y.payment_date == date && y.month < month_)) earlier.add(y.amount);
          }
          earlier.add(prior_this_month);
          if (!earlier.value()) return person_overflow(name);
          c = *earlier.value();
        }
        VEKO_TRY_ASSIGN(const std::int64_t insured, insured_on(user_no, date, grade.health_wage, insured_cache));
        const std::int64_t amount = line_amount(b);
        const auto four = mul_div({insured, 4}, 1);
        const auto cb = add(c, amount);
        if (!four || !cb) return person_overflow(name);
        // `hi` and `lo` are the yearly total after and before this payment, measured against four
        // times the insured wage; their parts above zero differ by what is newly over the line.
        // Insured 45,800 gives a limit of 183,200. After 150,000, a bonus of 60,000 reaches
        // 210,000, so 26,800 is charged. A further 10,000 is charged in full.
        const auto hi = sub(*cb, *four), lo = sub(c, *four);
        if (!hi || !lo) return person_overflow(name);
        std::int64_t base = std::max<std::int64_t>(*hi, 0) - std::max<std::int64_t>(*lo, 0);
        // The base never exceeds the payment itself nor 10,000,000 for a single payment, and the
        // next line keeps a negative bonus from giving a negative premium.
        base = std::min({base, amount, std::int64_t{10000000}});
        base = std::max<std::int64_t>(base, 0);
        // The rate of 2.11% as 211 / 10000, rounded for each payment: 26,800 gives 565.48 and so
        // 565.
        const auto p = mul_div({base, 211}, 10000);
        const auto ps = p ? add(premium, *p) : std::nullopt;
        const auto bs = add(base_sum, base);
        if (!ps || !bs) return person_overflow(name);
        premium = *ps;
        base_sum = *bs;
        const auto next = add(prior_this_month, amount);
        if (!next) return person_overflow(name);
        prior_this_month = *next;
        last_c = c;
        last_date = date;
        last_id = id;
      }
    }
    ins["health_supplementary_employee"] = premium;
    ins["health_supplementary_base"] = base_sum;

    CheckedSum salary, deferred;
    for (const json& l : items) {
      if (!gross(l) || !line_flag(l, "nhi_company_salary")) continue;
      const std::string date = line_text(l, "payment_date");
      const std::int64_t amount = line_amount(l);
      // A line without a date counts as paid this month. One dated in another month is left out
      // with a warning and is picked up as carry-in when that month is computed after this one is
      // finalised.
      if (date.empty() || date.starts_with(month_)) {
        salary.add(amount);
      } else if (amount != 0) {
        deferred.add(amount);
        warnings_.push_back(fmt::format("{}「{}」{} 元給付日為 {}（非 {}），將於給付月定稿後計入該月雇主補充保費費基", name,
                                        line_text(l, "label"), format_thousands(amount), date, month_));
      }
    }
    // Base salary is not among the lines, so it is added here. The voluntary pension and the
    // exempt meal and overtime pay come off, as they do for the tax base.
    salary.add(period.base_salary);
    salary.add(-ins["pension_voluntary"].get<std::int64_t>());
    salary.add(-meal_exempt_);
    salary.add(-ot_exempt_);
    if (!salary.value() || !deferred.value()) return person_overflow(name);
    std::int64_t company = *salary.value();
    if (company < 0) {
      warnings_.push_back(fmt::format("{} 本月計入雇主補充保費之薪資總額扣減後低於 0，以 0 計", name));
      company = 0;
    }
    CheckedSum carry;
    // Claims the carried-in payments of this person and removes them, so that close_run does not
    // charge them again. An entry with an identity is never matched by user number alone, since
    // the number may have changed hands.
    std::erase_if(carry_in_, [&](const CarryIn& c) {
      const bool mine = (c.person_id && pid) ? *c.person_id == *pid : (!c.person_id && c.user_no == user_no);
      if (mine) carry.add(c.amount);
      return mine;
    });
    if (!carry.value()) return person_overflow(name);
    const auto paid = add(company, *carry.value());
    const auto run_carry = add(carry_total_, *carry.value());
    if (!paid || !run_carry) return person_overflow(name);
    carry_total_ = *run_carry;
    ins["health_supplementary_company_salary"] = company;
    ins["health_supplementary_company_carry_in"] = *carry.value();
    ins["health_supplementary_company_deferred"] = *deferred.value();
    ins["health_supplementary_company_paid_total"] = *paid;
    const bool charged = set.health_status == "standard" && period.health_charged;
    // The company pays on salary above the insured wages, so each insured person brings paid minus
    // insured, which may be negative and offsets others. With 45,800 insured, 30,000 paid brings
    // -15,800 and 60,000 paid brings 14,200. Without a charged health premium the whole amount
    // counts.
    const auto share = charged ? sub(*paid, grade.health_wage) : std::optional<std::int64_t>(*paid);
    const auto base = share ? add(employer_base_, *share) : std::nullopt;
    if (!base) return fail("公司補充保費基礎超出整數可表示範圍；已停止試算");
    employer_base_ = *base;
    return {};
  }

  // Computes one kept person and appends the entry to people_. insurance, withholding and
  // supplementary run in this order because each reads results of the ones before, through `ins`
  // or the exempt members.
  Result<void> person(Kept& kept) {
    const Staff& s = kept.staff;
    const PayPeriod& period = kept.period;
    const std::string& name = s.name;
    const auto pid = identity(s.user_no);
    // `set` holds the settings that apply, such as statuses, rates and methods; `grade` supplies
    // the insured wages. They may be different versions of the profile.
    const auto set_it = profiles_.find(period.profile_id);
    const auto grade_it = profiles_.find(period.grade_profile_id);
    if (set_it == profiles_.end() || grade_it == profiles_.end())
      return fail(fmt::format("找不到薪資設定版本 #{}；可能在試算期間被移除，請重新試算",
                              set_it == profiles_.end() ? period.profile_id : period.grade_profile_id));
    const Profile& set = set_it->second;
    const Profile& grade = grade_it->second;
    // Takes the items out of the map, which marks them as used; close_run fails for those still in
    // it.
    auto my_items = items_.extract(s.user_no);
    const std::string pay_type = normalised_pay_type(period, set);
    const json short_inputs{{"pay_type", pay_type}, {"daily_rate", set.daily_rate}, {"hourly_rate", set.hourly_rate}};
    auto excluded = [&](const std::string& reason) {
      exclude(s.user_no, name, set.id, reason, json{{"profile_effective_from", set.effective_from}, {"inputs", short_inputs}});
      // An excluded person's items go back into the map, so entered pay that would not be paid out
      // stops the run instead of vanishing.
      if (!my_items.empty()) items_.insert(std::move(my_items));
    };
    if (!set.included) {
      excluded(set.exception_note.empty() ? "設定為不納入薪資" : set.exception_note);
      return {};
    }
    // Daily and hourly pay is derived from attendance details that an older close does not have,
    // so such a person is excluded with that reason rather than computed at 0.
    if (!derived_ && std::ranges::any_of(period.segments, [](const PaySegment& g) { return g.pay_type != "monthly"; })) {
      excluded("日薪或時薪要依新版考勤月結（v3）推導工資；請重開本月考勤並重新月結");
      return {};
    }
    if (set.tax_residency != "resident")
      return fail(fmt::format("{} 的所得稅居住者身分尚未確認；本版只計算境內居住者，請確認身分或排除後再試算", name));
    json inputs{{"pay_type", pay_type},
                {"base_salary", period.segments.empty() ? period.base_salary : period.segments.back().base_salary},
                {"daily_rate", set.daily_rate},
                {"hourly_rate", set.hourly_rate},
                {"tax_residency", set.tax_residency},
                {"labor_insured_wage", grade.labor_wage},
                {"health_insured_wage", grade.health_wage},
                {"pension_wage", grade.pension_wage},
                {"disaster_insured_wage", grade.disaster_wage},
                {"insurance_status",
                 {{"labor", set.labor_status}, {"health", set.health_status}, {"pension", set.pension_status}}},
                {"work_time_type", set.work_time_type},
                {"health_dependents", set.health_dependents},
                {"tax_withholding_count", set.tax_dependents},
                {"monthly_withholding_method", set.monthly_withholding_method},
                {"employer_pension_rate_percent", set.employer_pension_rate},
                {"voluntary_pension_rate_percent", set.voluntary_pension_rate}};
    json ins = json::object();
    VEKO_TRY(insurance(name, set, grade, period, ins, inputs));

    AttendanceInput attendance;
    const AttendanceInput* att = nullptr;
    if (derived_) {
      // A person without attendance rows still gets an input with schema and day length, which
      // keeps "no rows" apart from the null pointer given for an older close.
      if (auto it = attendance_.find(s.user_no); it != attendance_.end()) attendance = it->second;
      attendance.schema = close_schema_;
      attendance.day_minutes = day_minutes_;
      att = &attendance;
    }
    static const std::vector<json> kNone;
    const std::vector<json>* recurring = &kNone;
    if (pid)
      if (auto it = recurring_.find(*pid); it != recurring_.end()) recurring = &it->second;
    DeriveInput in{att, recurring, s.user_no, pid, &period, name, &rules_, month_};
    VEKO_TRY_ASSIGN(auto derived, derive_attendance_pay_items(conn_, in));
    for (auto& w : derived.warnings) warnings_.push_back(std::move(w));
    inputs["wage_base"] = derived.wage_base;
    std::vector<json> items = std::move(derived.lines);
    json legacy = json::array();
    if (!my_items.empty())
      for (const json& item : my_items.mapped()) {
        json line = manual_line(item);
        const std::string origin = line_text(item, "origin");
        // Once pay is derived from attendance, imported lines would pay the same work twice. They
        // are kept under legacy_items for reference and enter no sum.
        if (derived_ && origin == "legacy_import") {
          legacy.push_back(std::move(line));
          continue;
        }
        // The line still counts towards pay below; the blocker records that its origin has to be
        // settled.
        if (derived_ && origin == "unknown")
          blockers_.push_back(fmt::format("{}「{}」無法判斷是舊考勤帶入還是人工項目；請在健檢區標記後重新試算", name,
                                          line_text(item, "label")));
        items.push_back(std::move(line));
      }
    CheckedSum gross_sum, after_tax;
    // Base salary starts the gross sum because it is kept apart from the lines. Negative gross
    // lines, such as leave deductions, lower the sum here and do not appear as deductions.
    gross_sum.add(period.base_salary);
    for (const json& l : items) {
      if (gross(l)) gross_sum.add(line_amount(l));
      else if (line_text(l, "section") == "after_tax") after_tax.add(line_amount(l));
    }
    if (!gross_sum.value()) return total_overflow("應發薪資");
    // INT64_MIN has no positive counterpart, so it is refused before the sign is turned below.
    if (!after_tax.value() || *after_tax.value() == INT64_MIN) return total_overflow("稅後代扣");
    const std::int64_t gross_pay = *gross_sum.value();
    // After-tax lines are negative for deductions, so -500 becomes a manual deduction of 500. A
    // positive after-tax adjustment gives a negative one and raises net pay.
    const std::int64_t manual_deduction = -*after_tax.value();

    json entry = json::object();
    VEKO_TRY(withholding(name, set, items, period.base_salary, entry, ins));
    // Has to come before supplementary(), which picks the year and the insured wage of a bonus by
    // its payment date; an empty date would match the bonuses of all years.
    for (const json& l : items)
      if (line_text(l, "kind") == "bonus" && line_flag(l, "nhi_employee_bonus") && line_text(l, "payment_date").empty())
        return fail(fmt::format("{} 有舊獎金資料缺少實際發放日；請刪除該項目並以實際日期重新輸入", name));
    VEKO_TRY(supplementary(name, s.user_no, pid, set, grade, period, items, ins));

    CheckedSum deductions;
    // The two withholding parts are already combined in `withholding`, so adding them here as well
    // would charge the tax twice.
    for (const char* k : {"labor_employee", "health_employee", "withholding", "pension_voluntary"})
      deductions.add(ins[k].get<std::int64_t>());
    deductions.add(manual_deduction);
    deductions.add(ins["health_supplementary_employee"].get<std::int64_t>());
    if (!deductions.value()) return total_overflow("員工扣款");
    const auto net = sub(gross_pay, *deductions.value());
    if (!net) return person_overflow(name);
    if (gross_pay < 0)
      warnings_.push_back(fmt::format("{} 本期應發金額為負數（{} 元）；請核對請假扣薪或負向調整", name, format_thousands(gross_pay)));
    else if (*net < 0)
      warnings_.push_back(fmt::format("{} 本期員工扣款超過應發金額，實發為 {} 元；請核對代扣項目", name, format_thousands(*net)));
    CheckedSum cost;
    // Employer cost starts from gross and not net pay. The company's supplementary premium is
    // missing here because it exists only for the whole company, in the totals.
    cost.add(gross_pay);
    for (const char* k : {"labor_employer", "health_employer", "pension_employer", "disaster_employer"})
      cost.add(ins[k].get<std::int64_t>());
    if (!cost.value()) return total_overflow("雇主成本");

    entry["user_no"] = s.user_no;
    entry["person_id"] = opt_json(pid);
    entry["name"] = name;
    entry["profile_id"] = set.id;
    entry["profile_effective_from"] = set.effective_from;
    entry["excluded"] = false;
    entry["negative_net"] = gross_pay < 0 || *net < 0;
    entry["period"] = period.period;
    entry["inputs"] = std::move(inputs);
    entry["base_salary"] = period.base_salary;
    entry["items"] = std::move(items);
    entry["legacy_items"] = std::move(legacy);
    entry["gross"] = gross_pay;
    entry["insurance"] = std::move(ins);
    entry["manual_deduction"] = manual_deduction;
    entry["total_employee_deductions"] = *deductions.value();
    entry["net"] = *net;
    entry["employer_cost"] = *cost.value();
    people_.push_back(std::move(entry));
    return {};
  }

  // Checks what is left over, adds the company totals and assembles the snapshot. It must run
  // after the last person, when items_ and carry_in_ hold just the unclaimed entries, and it moves
  // people_ away, so it runs once.
  Result<json> close_run() {
    std::size_t unclaimed = 0;
    for (const auto& [user, list] : items_) unclaimed += list.size();
    if (unclaimed > 0)
      return fail(fmt::format("有 {} 筆薪資項目不會納入本月份試算；請確認人員任職期間與計薪狀態，或移除項目後再試算", unclaimed));
    // What remains belongs to people who were not computed this month. There is no insured wage to
    // set against these payments, so they enter the base in full.
    for (const CarryIn& c : carry_in_) {
      warnings_.push_back(fmt::format("{} 已無本月在職投保紀錄，其 {} 延後至本月發放之給付 {} 元已全額計入本月雇主補充保費費基",
                                      c.name, c.month, format_thousands(c.amount)));
      const auto t = add(carry_total_, c.amount);
      if (!t) return fail("公司補充保費延後給付合計超出整數可表示範圍；已停止試算");
      carry_total_ = *t;
      const auto b = add(employer_base_, c.amount);
      if (!b) return fail("公司補充保費基礎超出整數可表示範圍；已停止試算");
      employer_base_ = *b;
    }
    std::int64_t count = 0;
    CheckedSum gross_total, variable;
    for (const json& p : people_) {
      if (p.value("excluded", false)) continue;
      ++count;
      const std::int64_t g = p["gross"].get<std::int64_t>();
      gross_total.add(g);
      // Variable earnings are gross less base salary, so they include negative lines and may fall
      // below zero.
      const auto v = sub(g, p["base_salary"].get<std::int64_t>());
      if (!v) return fail("本月薪資項目總額超出整數可表示範圍；已停止試算");
      variable.add(*v);
    }
    if (!gross_total.value()) return fail("本月薪資總額超出整數可表示範圍；已停止試算");
    if (!variable.value()) return fail("本月薪資項目總額超出整數可表示範圍；已停止試算");
    // Cut off at zero only here, after everybody has been added, so that salaries below the
    // insured wage can offset those above it.
    const std::int64_t base = std::max<std::int64_t>(employer_base_, 0);
    const auto employer = mul_div({base, 211}, 10000);
    if (!employer) return fail("公司補充保費超出整數可表示範圍；已停止試算");
    // With somebody excluded the base is incomplete, so base and premium are null and not a number
    // that looks final. The carry-in is given in either case.
    json totals{{"employee_count", count},
                {"gross", *gross_total.value()},
                {"variable_earnings", *variable.value()},
                {"supplementary_health_complete", complete_},
                {"supplementary_health_carry_in", carry_total_},
                {"supplementary_health_employer_base", complete_ ? json(base) : json(nullptr)},
                {"supplementary_health_employer", complete_ ? json(*employer) : json(nullptr)}};

    std::map<std::int64_t, std::string> applicable;
    {
      VEKO_TRY_ASSIGN(auto st, conn_.prepare("SELECT id,applicable_from FROM payroll_source_versions WHERE id IN "
                                             "(?1,?2,?3,?4,?5,?6,?7)"));
      for (int i = 0; i < 7; ++i) st.bind(i + 1, sources_.src[i].id);
      VEKO_TRY(st.each_row([&](db::Statement& r) { applicable[r.int64(0)] = r.text(1); }));
    }
    json versions = json::object();
    for (std::size_t i = 0; i < std::size(kSourceKeys); ++i) {
      const auto it = applicable.find(sources_.src[i].id);
      // A version missing from the query result means the row went away after its payload was
      // loaded; a snapshot must not name a source that can no longer be found.
      if (it == applicable.end())
        return fail(fmt::format("找不到官方資料版本 #{}；可能在試算期間被移除，請重新試算", sources_.src[i].id));
      const auto* def = find_source_def(kSourceKeys[i]);
      versions[std::string(def ? def->snapshot_key : kSourceKeys[i])] =
          json{{"id", sources_.src[i].id}, {"effective_from", it->second}, {"sha256", sources_.src[i].sha256}};
    }

    // Those left out at the pay-period step come first, each group by user number.
    json people = json::array();
    for (auto& p : people_)
      if (p.value("excluded", false) && !p.contains("profile_effective_from")) people.push_back(std::move(p));
    // Entries moved out by the loop above are null by now, so the test leaves those that have not
    // been placed yet.
    for (auto& p : people_)
      if (!p.is_null()) people.push_back(std::move(p));

    return json{{"schema", "tw-payroll-v2"},
                {"month", month_},
                {"attendance_rules", derived_ ? "derived_v3" : "legacy_manual"},
                {"pay_rules", rules_},
                {"blockers", blockers_},
                {"warnings", warnings_},
                {"formula_rules",
                 {{"monthly_withholding", "MOF monthly table; monthly tax <= NT$2,000 exempt"},
                  {"nonmonthly_withholding", "5% per payment date; exempt below current no-dependent table cutoff"},
                  {"nhi_supplementary_rate", "2.11%"},
                  {"nhi_bonus_threshold",
                   "annual (by payment date) eligible bonus from last approved runs above 4x insured amount of the "
                   "payment month; per-payment base cap 10,000,000"},
                  {"overtime", "(base + wage allowances) / 240; minutes bucketed by day class and ratio; one rounding per bucket"},
                  {"leave_deduction", "gross-section negative items; sick half pay within 30 days; personal unpaid"}}},
                {"attendance_close",
                 {{"id", close_id_}, {"version", close_version_}, {"schema", close_schema_}, {"sha256", close_sha_}}},
                {"generated_at", local_now_text()},
                {"source_versions", std::move(versions)},
                {"people", std::move(people)},
                {"totals", std::move(totals)}};
  }

  db::Connection& conn_;
  std::string month_;
  std::string first_, last_;
  std::int64_t close_id_ = 0, close_version_ = 0, close_schema_ = 0;
  std::string close_sha_;
  // attendance_ points into this value; it must stay as it is after load_close_sections.
  json close_;
  bool derived_ = false;
  json rules_;
  std::vector<std::string> warnings_, blockers_;
  std::unordered_map<std::uint64_t, std::vector<YtdBonus>> ytd_;
  std::vector<CarryIn> carry_in_;
  Sources sources_;
  std::int64_t default_disaster_bp_ = 0;
  std::vector<Staff> staff_;
  std::unordered_map<std::int64_t, std::int64_t> identities_;
  std::vector<Kept> kept_;
  std::vector<json> people_;
  std::set<std::uint32_t> excluded_;
  bool complete_ = true;
  std::unordered_map<std::int64_t, Profile> profiles_;
  std::map<std::int64_t, std::vector<json>> items_;
  std::unordered_map<std::int64_t, AttendanceInput> attendance_;
  std::optional<std::int64_t> day_minutes_;
  std::unordered_map<std::int64_t, std::vector<json>> recurring_;
  // Payment threshold from the withholding table, empty until the first person needs it.
  std::optional<std::int64_t> threshold_;
  std::int64_t meal_exempt_ = 0, ot_exempt_ = 0;
  // Running company sums over the people computed so far. employer_base_ may be negative until
  // close_run cuts it off at zero.
  std::int64_t employer_base_ = 0, carry_total_ = 0;
};

}  // namespace

// Counts old rows without an identity whose user number once belonged to somebody now retired,
// since it is unclear which holder they mean. Rows whose number never changed hands are not
// counted.
Result<std::int64_t> count_unattributed_legacy_rows(db::Connection& conn) {
  std::int64_t total = 0;
  for (const auto& t : legacy_person_tables()) {
    // Table names come from the fixed list, never from input.
    const std::string sql = fmt::format(
        "SELECT COUNT(*) FROM {0} WHERE person_id IS NULL\n                   AND EXISTS(SELECT 1 FROM person_identity p "
        "WHERE p.user_no={0}.user_no AND p.retired_at IS NOT NULL)",
        t.table);
    VEKO_TRY_ASSIGN(const auto n, conn.query_value<std::int64_t>(sql));
    total += n;
  }
  return total;
}

// Compact output with non-ASCII characters kept as they are. Invalid UTF-8 is replaced instead of
// raising an exception, and sorted object keys make equal snapshots give equal text, on which the
// stored digest relies.
std::string snapshot_text(const json& snapshot) {
  return snapshot.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Uses a fresh Run because computing fills and empties its members. It opens no transaction
// itself: a caller that needs the many reads to see one state, such as calculate_payroll_run,
// begins one first.
Result<json> compute_payroll_snapshot(db::Connection& conn, std::string_view month) {
  return Run(conn, month).compute();
}

}  // namespace veko::payroll
