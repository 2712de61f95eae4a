/*
 * Turns calendar values into text and text into calendar values. For output, renderable packs the
 * parts that exist, and render_pattern fails if a specifier asks for an absent one. For input,
 * parse_fields walks a pattern along the text to fill Fields, then resolve_date and resolve_time
 * check the fields together. parse_rfc3339, parse_ymd and parse_year_month read fixed layouts with
 * digit loops of their own. The pattern parsers and parse_rfc3339 report a ParseErrorKind, which
 * parse_error_text puts into words.
 */
#include "clock/datetime_text.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace veko {
namespace {

constexpr std::array<std::string_view, 12> kMonthShort = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kMonthLong = {"January", "February", "March",     "April",
                                                         "May",     "June",     "July",      "August",
                                                         "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDayShort = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kDayLong = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};

// Years outside 0..9999 carry a sign, so they cannot be mistaken for a plain four-digit year:
// 12345 gives +12345 and -5 gives -0005.
std::string year_text(int y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  return fmt::format("{:+05}", y);
}

// A number padded to `width` as the modifier says ('0', '_' or '-').
std::string pad(long long v, int width, char mode) {
  if (mode == '-') return fmt::format("{}", v);
  if (mode == '_') return fmt::format("{:>{}}", v, width);
  return fmt::format("{:0{}}", v, width);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Renderable renderable(const NaiveDateTime& dt) { return Renderable{dt.date, dt.time, std::nullopt}; }

// Shifts the stored UTC by the instant's own offset, so the fields are wall-clock values in that
// offset. If the shift leaves the supported range, the UTC fields are used unshifted.
Renderable renderable(const DateTime& instant) {
  auto local = datetime_plus(instant.utc, TimeDelta{instant.offset, 0});
  const NaiveDateTime l = local ? *local : instant.utc;
  return Renderable{l.date, l.time, instant.offset};
}

// A specifier is read as %, an optional -, 0 or _, digits, a dot with digits, a colon, then the
// letter. An unsupported form or a pattern that ends too soon gives nullopt for the whole text,
// not a partial one.
std::optional<std::string> render_pattern(const Renderable& v, std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out.push_back(p[i]);
      continue;
    }
    if (++i >= p.size()) return std::nullopt;
    char mod = 0;
    if (p[i] == '-' || p[i] == '0' || p[i] == '_') {
      mod = p[i];
      if (++i >= p.size()) return std::nullopt;
    }
    int width = 0;
    bool has_width = false;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
      width = width * 10 + (p[i] - '0');
      has_width = true;
      ++i;
    }
    bool dot = false, colon = false;
    if (i < p.size() && p[i] == '.') {
      dot = true;
      ++i;
      while (!has_width && i < p.size() && p[i] >= '0' && p[i] <= '9') {
        width = width * 10 + (p[i] - '0');
        ++i;
      }
      has_width = width != 0;
    }
    if (i < p.size() && p[i] == ':') colon = true, ++i;
    if (i >= p.size()) return std::nullopt;
    const char d = p[i];
    // Dots and widths belong to f and the colon to z, so %.3f and %:z pass while %4Y fails.
    if ((dot && d != 'f') || (colon && d != 'z') || (has_width && d != 'f')) return std::nullopt;
    // A modifier beats the letter's own default: day 5 gives 05 for %d, 5 for %-d, and 05 for %0e,
    // where plain %e pads with a space.
    auto num = [&](long long x, int w, char def = '0') { return pad(x, w, mod ? mod : def); };
    const bool needs_date = std::string_view("YCymdebhBaAuwjDxF").find(d) != std::string_view::npos;
    const bool needs_time = std::string_view("HMSkIlpPRTXf").find(d) != std::string_view::npos;
    if (needs_date && !v.date) return std::nullopt;
    if (needs_time && !v.time) return std::nullopt;
    const NaiveDate date = v.date.value_or(NaiveDate{});
    const TimeOfDay t = v.time.value_or(TimeOfDay{});
    const int y = needs_date ? date.year() : 0;
    switch (d) {
      case 'Y': out += (mod && y >= 0 && y <= 9999) ? num(y, 4) : year_text(y); break;
      // Floor division pairs with the wrapped remainder in %y: year -5 is century -1 and 95, and
      // -100 + 95 is -5 again.
      case 'C': out += num(floor_div(y, 100), 2); break;
      case 'y': out += num(((y % 100) + 100) % 100, 2); break;
      case 'm': out += num(date.month(), 2); break;
      case 'd': out += num(date.day(), 2); break;
      case 'e': out += num(date.day(), 2, '_'); break;
      case 'b':
      case 'h': out += kMonthShort[date.month() - 1]; break;
      case 'B': out += kMonthLong[date.month() - 1]; break;
      case 'a': out += kDayShort[weekday_of(date)]; break;
      case 'A': out += kDayLong[weekday_of(date)]; break;
      case 'u': out += std::to_string(weekday_of(date) + 1); break;
      case 'w': out += std::to_string((weekday_of(date) + 1) % 7); break;
      // Counts January 1 as day 1: 2024-03-01 is 31 + 29 + 1, printed as 061.
      case 'j': out += num(date.days - days_from_civil(y, 1, 1) + 1, 3); break;
      case 'D':
      case 'x': out += fmt::format("{:02}/{:02}/{:02}", date.month(), date.day(), ((y % 100) + 100) % 100); break;
      case 'F': out += fmt::format("{}-{:02}-{:02}", year_text(y), date.month(), date.day()); break;
      case 'H': out += num(t.hour(), 2); break;
      case 'M': out += num(t.minute(), 2); break;
      case 'S': out += num(t.second(), 2); break;
      case 'k': out += num(t.hour(), 2, '_'); break;
      case 'I': out += num(t.hour() % 12 == 0 ? 12 : t.hour() % 12, 2); break;
      case 'l': out += num(t.hour() % 12 == 0 ? 12 : t.hour() % 12, 2, '_'); break;
      case 'p': out += t.secs < 43200 ? "AM" : "PM"; break;
      case 'P': out += t.secs < 43200 ? "am" : "pm"; break;
      case 'R': out += fmt::format("{:02}:{:02}", t.hour(), t.minute()); break;
      case 'T':
      case 'X': out += fmt::format("{:02}:{:02}:{:02}", t.hour(), t.minute(), t.second()); break;
      case 'f': {
        const unsigned ns = t.nanos;
        // Without a width the fraction takes 3, 6 or 9 digits, whichever is the shortest that
        // loses nothing: 250000000 ns gives .250, 250500000 ns gives .250500, and zero gives
        // nothing, not even the dot.
        if (dot && !has_width) {
          if (ns == 0) break;
          if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
          else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
          else out += fmt::format(".{:09}", ns);
          break;
        }
        if (has_width && width != 3 && width != 6 && width != 9) return std::nullopt;
        // Narrow widths cut digits instead of rounding, so 999999999 ns at width 3 is 999 and does
        // not carry into the seconds.
        const std::string digits = !has_width || width == 9 ? fmt::format("{:09}", ns)
                                   : width == 6             ? fmt::format("{:06}", ns / 1000)
                                                            : fmt::format("{:03}", ns / 1'000'000);
        out += (dot ? "." : "") + digits;
        break;
      }
      case 's': {
        if (!v.date || !v.time) return std::nullopt;
        // The fields are wall-clock values, so the offset comes off again: 1970-01-01 08:00 with
        // offset 28800 gives 0. A value without an offset is taken as UTC.
        const std::int64_t local = std::int64_t{date.days} * 86400 + t.secs;
        out += std::to_string(local - v.offset.value_or(0));
        break;
      }
      case 'z': {
        if (!v.offset) return std::nullopt;
        const std::int32_t off = *v.offset;
        // The size is split apart from the sign, since dividing a negative offset would leave a
        // minus in the parts: -5400 gives -0130, or -01:30 with the colon.
        const std::int32_t a = off < 0 ? -off : off;
        const char sign = off < 0 ? '-' : '+';
        if (colon) {
          out += fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
          if (a % 60) out += fmt::format(":{:02}", a % 60);
        } else {
          out += fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
        }
        break;
      }
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '%': out += '%'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// A pattern that cannot be rendered gives the same empty text as an empty pattern; use
// render_pattern where the difference matters.
std::string render_to_string(const Renderable& value, std::string_view pattern) {
  return render_pattern(value, pattern).value_or(std::string());
}

std::string write_date(NaiveDate d) {
  const int y = d.year();
  const unsigned m = d.month(), day = d.day();
  if (y < 0 || y > 9999) return fmt::format("{}-{:02}-{:02}", year_text(y), m, day);
  // A month's evaluation writes dates by the hundred thousand: by hand, not through fmt.
  std::string out = "0000-00-00";
  // Writes exactly two digits, so v must be below 100. The year guard above ensures that for the
  // halves of the year, such as 20 and 24.
  const auto two = [&out](std::size_t at, unsigned v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, static_cast<unsigned>(y) / 100);
  two(2, static_cast<unsigned>(y) % 100);
  two(5, m);
  two(8, day);
  return out;
}

std::string utc_iso_timestamp(const DateTime& instant) {
  const auto& u = instant.utc;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", write_date(u.date), u.time.hour(), u.time.minute(), u.time.second());
}

// Shows local time whatever offset the instant carries. The suffix is written out and has to match
// kLocalOffsetSeconds, which to_local applies. A zero fraction is omitted; otherwise it takes 3, 6
// or 9 digits.
std::string rfc3339_local(const DateTime& instant) {
  const NaiveDateTime l = to_local(instant);
  std::string out = fmt::format("{}T{:02}:{:02}:{:02}", write_date(l.date), l.time.hour(), l.time.minute(),
                                l.time.second());
  const std::uint32_t ns = l.time.nanos;
  if (ns % 1'000'000 == 0 && ns) out += fmt::format(".{:03}", ns / 1'000'000);
  else if (ns % 1'000 == 0 && ns) out += fmt::format(".{:06}", ns / 1'000);
  else if (ns) out += fmt::format(".{:09}", ns);
  return out + "+08:00";
}

std::string_view parse_error_text(ParseErrorKind k) {
  switch (k) {
    case ParseErrorKind::OutOfRange: return "input is out of range";
    case ParseErrorKind::Impossible: return "no possible date and time matching input";
    case ParseErrorKind::NotEnough: return "input is not enough for unique date and time";
    case ParseErrorKind::Invalid: return "input contains invalid characters";
    case ParseErrorKind::TooShort: return "premature end of input";
    case ParseErrorKind::TooLong: return "trailing input";
    case ParseErrorKind::BadFormat: return "bad or unsupported format string";
  }
  return "";
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Optionals keep a field that the pattern did not contain apart from one read as 0, which
// resolve_date and resolve_time rely on.
struct Fields {
  std::optional<std::int64_t> year, month, day, hour, minute, second;
};

// A field may appear twice in a pattern if both readings agree: 5 and 5 pass, 5 and 6 are
// Impossible.
std::expected<void, ParseErrorKind> set_field(std::optional<std::int64_t>& f, std::int64_t v) {
  if (f && *f != v) return std::unexpected(ParseErrorKind::Impossible);
  f = v;
  return {};
}

// Skips whitespace, then reads at most max_digits digits and leaves i just after them. The limit
// is what splits 20240105 into 2024, 01 and 05 under %Y%m%d; fewer digits are accepted, so
// 2024-1-5 also reads under %Y-%m-%d.
std::expected<std::int64_t, ParseErrorKind> read_number(std::string_view s, std::size_t& i, int max_digits,
                                                        bool signed_year) {
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size()) return std::unexpected(ParseErrorKind::TooShort);
  bool neg = false;
  int limit = max_digits;
  if (signed_year && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
    // A signed year may run past four digits, as in +12345; without the sign the limit stays at
    // max_digits.
    limit = 1 << 20;
  }
  std::int64_t v = 0;
  int n = 0;
  while (i < s.size() && n < limit && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so v cannot grow enough to overflow 64 bits however long the
    // digits run.
    if (v > 0xFFFFFFFFLL) return std::unexpected(ParseErrorKind::OutOfRange);
    ++i, ++n;
  }
  if (n == 0) return std::unexpected(i >= s.size() ? ParseErrorKind::TooShort : ParseErrorKind::Invalid);
  return neg ? -v : v;
}

std::expected<Fields, ParseErrorKind> parse_fields(std::string_view s, std::string_view p) {
  Fields f;
  std::size_t i = 0;
  std::string expanded;
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (p[k] == '%' && k + 1 < p.size() && p[k + 1] == 'F') expanded += "%Y-%m-%d", ++k;
    else if (p[k] == '%' && k + 1 < p.size() && p[k + 1] == 'T') expanded += "%H:%M:%S", ++k;
    else expanded.push_back(p[k]);
  }
  // p now views expanded, which therefore has to stay alive and unchanged until the loop below
  // ends.
  p = expanded;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const char c = p[k];
    if (is_space(c)) {
      while (k + 1 < p.size() && is_space(p[k + 1])) ++k;
      while (i < s.size() && is_space(s[i])) ++i;
      continue;
    }
    if (c != '%') {
      if (i >= s.size()) return std::unexpected(ParseErrorKind::TooShort);
      if (s[i] != c) return std::unexpected(ParseErrorKind::Invalid);
      ++i;
      continue;
    }
    // Padding modifiers are skipped, because read_number takes padded and unpadded numbers alike.
    if (++k < p.size() && (p[k] == '-' || p[k] == '0' || p[k] == '_')) ++k;
    if (k >= p.size()) return std::unexpected(ParseErrorKind::BadFormat);
    const char d = p[k];
    if (d == '%') {
      if (i >= s.size()) return std::unexpected(ParseErrorKind::TooShort);
      if (s[i] != '%') return std::unexpected(ParseErrorKind::Invalid);
      ++i;
      continue;
    }
    struct FieldRule {
      std::optional<std::int64_t>* field;
      int digits;
      std::int64_t lo, hi;
    };
    FieldRule rule{};
    switch (d) {
      // The bounds are those of a 32-bit int, so the cast in resolve_date keeps the value.
      case 'Y': rule = {&f.year, 4, -2147483648LL, 2147483647LL}; break;
      case 'm': rule = {&f.month, 2, 1, 12}; break;
      case 'd': rule = {&f.day, 2, 1, 31}; break;
      case 'H': rule = {&f.hour, 2, 0, 23}; break;
      case 'M': rule = {&f.minute, 2, 0, 59}; break;
      // A second of 60 passes here and is refused by resolve_time; a date-only parse does not look
      // at it.
      case 'S': rule = {&f.second, 2, 0, 60}; break;
      default: return std::unexpected(ParseErrorKind::BadFormat);
    }
    auto v = read_number(s, i, rule.digits, d == 'Y');
    if (!v) return std::unexpected(v.error());
    if (*v < rule.lo || *v > rule.hi) return std::unexpected(ParseErrorKind::OutOfRange);
    if (auto r = set_field(*rule.field, *v); !r) return std::unexpected(r.error());
  }
  if (i < s.size()) return std::unexpected(ParseErrorKind::TooLong);
  return f;
}

// Per-field bounds cannot catch 2023-02-30; date_from_ymd does, and the result is OutOfRange,
// while a field absent from the pattern gives NotEnough.
ParseResult<NaiveDate> resolve_date(const Fields& f) {
  if (!f.year || !f.month || !f.day) return std::unexpected(ParseErrorKind::NotEnough);
  auto d = date_from_ymd(static_cast<int>(*f.year), static_cast<unsigned>(*f.month), static_cast<unsigned>(*f.day));
  if (!d) return std::unexpected(ParseErrorKind::OutOfRange);
  return *d;
}

ParseResult<TimeOfDay> resolve_time(const Fields& f) {
  if (!f.hour || !f.minute) return std::unexpected(ParseErrorKind::NotEnough);
  const auto sec = f.second.value_or(0);
  if (sec == 60) return std::unexpected(ParseErrorKind::OutOfRange);
  return TimeOfDay{static_cast<std::uint32_t>(*f.hour * 3600 + *f.minute * 60 + sec), 0};
}

}  // namespace

ParseResult<NaiveDate> parse_date_with(std::string_view text, std::string_view pattern) {
  auto f = parse_fields(text, pattern);
  if (!f) return std::unexpected(f.error());
  return resolve_date(*f);
}

ParseResult<TimeOfDay> parse_time_with(std::string_view text, std::string_view pattern) {
  auto f = parse_fields(text, pattern);
  if (!f) return std::unexpected(f.error());
  return resolve_time(*f);
}

ParseResult<NaiveDateTime> parse_datetime_with(std::string_view text, std::string_view pattern) {
  auto f = parse_fields(text, pattern);
  if (!f) return std::unexpected(f.error());
  auto d = resolve_date(*f);
  if (!d) return std::unexpected(d.error());
  auto t = resolve_time(*f);
  if (!t) return std::unexpected(t.error());
  return NaiveDateTime{*d, *t};
}

// Layout is checked from left to right through the shared position i, and the date and time ranges
// after that, so 2024-13-01T00:00:00Zx is TooLong, not OutOfRange.
ParseResult<DateTime> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](int n) -> ParseResult<int> {
    int v = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= s.size()) return std::unexpected(ParseErrorKind::TooShort);
      if (s[i] < '0' || s[i] > '9') return std::unexpected(ParseErrorKind::Invalid);
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto expect = [&](std::string_view any) -> std::expected<void, ParseErrorKind> {
    if (i >= s.size()) return std::unexpected(ParseErrorKind::TooShort);
    if (any.find(s[i]) == std::string_view::npos) return std::unexpected(ParseErrorKind::Invalid);
    ++i;
    return {};
  };
// Stores a step's result in a variable ending in _r and returns its error from the function at
// once. It expands to two statements, so it cannot be the body of an unbraced if.
#define VEKO_P(var, expr)                                    \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());
  VEKO_P(y, digits(4));
  VEKO_P(s1, expect("-"));
  VEKO_P(mo, digits(2));
  VEKO_P(s2, expect("-"));
  VEKO_P(d, digits(2));
  VEKO_P(s3, expect("Tt "));
  VEKO_P(h, digits(2));
  VEKO_P(s4, expect(":"));
  VEKO_P(mi, digits(2));
  VEKO_P(s5, expect(":"));
  VEKO_P(se, digits(2));
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, which keeps nanos below one billion.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++n, ++i;
    }
    if (n == 0) return std::unexpected(i >= s.size() ? ParseErrorKind::TooShort : ParseErrorKind::Invalid);
    // Scales a short fraction up to nanoseconds: .5 leaves nanos at 5 with n = 1, and eight more
    // steps make 500000000.
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return std::unexpected(ParseErrorKind::TooShort);
  std::int32_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    VEKO_P(oh, digits(2));
    VEKO_P(s6, expect(":"));
    VEKO_P(om, digits(2));
    if (*oh_r > 23 || *om_r > 59) return std::unexpected(ParseErrorKind::OutOfRange);
    // The sign covers hours and minutes together: -05:30 is -(18000 + 1800) = -19800.
    offset = sign * (*oh_r * 3600 + *om_r * 60);
  } else {
    return std::unexpected(ParseErrorKind::Invalid);
  }
#undef VEKO_P
  if (i < s.size()) return std::unexpected(ParseErrorKind::TooLong);
  auto date = date_from_ymd(*y_r, static_cast<unsigned>(*mo_r), static_cast<unsigned>(*d_r));
  auto time = time_from_hms(static_cast<unsigned>(*h_r), static_cast<unsigned>(*mi_r), static_cast<unsigned>(*se_r),
                            nanos);
  if (!date || !time) return std::unexpected(ParseErrorKind::OutOfRange);
  // The text holds wall-clock time, so UTC is that time minus the offset: 08:00:00+08:00 is
  // 00:00:00 UTC. The offset is kept in the result.
  auto utc = datetime_minus_checked(NaiveDateTime{*date, *time}, TimeDelta{offset, 0});
  if (!utc) return std::unexpected(ParseErrorKind::OutOfRange);
  return DateTime{*utc, offset};
}

// Takes exactly ten characters, without trimming or signs. The length test has to come first
// because the fixed indexes depend on it, and date_from_ymd rejects days that do not exist.
std::optional<NaiveDate> parse_ymd(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i)
    if (i != 4 && i != 7 && (t[i] < '0' || t[i] > '9')) return std::nullopt;
  auto n = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t k = at; k < at + len; ++k) v = v * 10 + (t[k] - '0');
    return v;
  };
  return date_from_ymd(n(0, 4), static_cast<unsigned>(n(5, 2)), static_cast<unsigned>(n(8, 2)));
}

// Returns the first and last day of the given month itself. The last is the day before the next
// month begins, so February 2024 ends on the 29th. December of the largest supported year gives
// nullopt, as the January after it is out of range.
std::optional<std::pair<NaiveDate, NaiveDate>> month_after(int year, unsigned month) {
  auto first = date_from_ymd(year, month, 1);
  if (!first) return std::nullopt;
  auto next = month == 12 ? date_from_ymd(year + 1, 1, 1) : date_from_ymd(year, month + 1, 1);
  if (!next) return std::nullopt;
  auto last = date_pred(*next);
  if (!last) return std::nullopt;
  return std::pair{*first, *last};
}

Result<std::pair<NaiveDate, NaiveDate>> parse_year_month(std::string_view t) {
  bool ok = t.size() == 7 && t[4] == '-';
  for (std::size_t i = 0; ok && i < 7; ++i)
    if (i != 4 && (t[i] < '0' || t[i] > '9')) ok = false;
  // The text is indexed here only when ok holds; a malformed one gets month 0 and ends in the same
  // error as month 13.
  const int month = ok ? (t[5] - '0') * 10 + (t[6] - '0') : 0;
  if (!ok || month < 1 || month > 12) return fail("月份格式無效，請使用 YYYY-MM");
  const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  auto r = month_after(year, static_cast<unsigned>(month));
  if (!r) return fail("月份超出範圍");
  return *r;
}

}  // namespace veko
