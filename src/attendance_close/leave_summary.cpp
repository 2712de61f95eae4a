/*
 * Builds the leave part of a month close: the approved requests touching the month, and each
 * user's leave minutes from 1 January up to the month's start. Stored day rows are the preferred
 * source; a request without them gets an estimate. Minutes come from units times the length of a
 * working day, and leave codes outside the core set are mapped to a payroll category. The clock
 * parsing and rounding here also serve the day rows.
 */
#include "attendance_close/leave_summary.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"
#include "leave_types/leave_types.h"

namespace veko::attendance_close {
namespace {

using nlohmann::json;

std::optional<std::int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The limit of 12 digits keeps std::stoll within range. A lone sign or an empty part is refused,
  // while +8 is read as 8.
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::int64_t v = std::stoll(std::string(s));
  return negative ? -v : v;
}

// `day_rows` counts the day rows of the whole request, not just those in the month.
struct Request {
  std::int64_t id = 0, user_no = 0;
  std::optional<std::int64_t> person_id;
  std::string leave_type, duration_kind, start_date, end_date, start_time, end_time;
  std::int64_t day_rows = 0;
};

Result<std::vector<Request>> approved_requests(db::Connection& conn, const std::string& from, const std::string& to) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare(fmt::format(
                      "SELECT r.id,r.user_no,r.person_id,r.leave_type,r.duration_kind,r.start_date,r.end_date,"
                      "COALESCE(r.start_time,''),COALESCE(r.end_time,''),"
                      "(SELECT COUNT(*) FROM attendance_leave_days d WHERE d.request_id=r.id) "
                      "FROM attendance_leave_requests r WHERE r.status='approved' AND r.start_date<=?1 AND "
                      "r.end_date>=?2 AND {} ORDER BY r.id",
                      db::active_person_row_filter("r"))));
  // The end of the month is bound first: a request overlaps the month if it starts by the last day
  // and ends no earlier than the first.
  st.bind_all(to, from);
  std::vector<Request> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out.push_back(Request{r.int64(0), r.int64(1), r.opt_int64(2), r.text(3), r.text(4), r.text(5), r.text(6),
                          r.text(7), r.text(8), r.int64(9)});
  }));
  return out;
}

// Minutes of a request without leave-day rows.
std::int64_t estimated_minutes(const Request& r, const std::string& from, const std::string& to, std::int64_t day) {
  if (r.duration_kind == "half_day") return day / 2;
  if (r.duration_kind == "hours") {
    // 09:00 to 11:30 gives 150 minutes. If a time is unreadable or the end is not after the start,
    // a whole day is assumed.
    auto s = parse_clock_minutes(r.start_time), e = parse_clock_minutes(r.end_time);
    return s && e && *e > *s ? *e - *s : day;
  }
  // ISO dates compare correctly as text, so this clips the request to the month. With a 480-minute
  // day, 30 January to 2 February counts for January as 2 days, 960 minutes.
  const std::string first = std::max(r.start_date, from), last = std::min(r.end_date, to);
  auto a = parse_ymd(first), b = parse_ymd(last);
  if (!a || !b || *b < *a) return 0;
  return ((b->days - a->days) + 1) * day;
}

json request_object(const Request& r, std::optional<std::int64_t> person, std::int64_t minutes,
                    bool estimated, json days, const std::optional<std::string>& payroll_as) {
  json o = json::object();
  o["request_id"] = r.id;
  o["user_no"] = r.user_no;
  o["person_id"] = person ? json(*person) : json(nullptr);
  o["leave_type"] = r.leave_type;
  // Present only for codes outside the core set; a core code stands for itself.
  if (payroll_as) o["payroll_as"] = *payroll_as;
  o["duration_kind"] = r.duration_kind;
  o["start_date"] = r.start_date;
  o["end_date"] = r.end_date;
  o["minutes"] = minutes;
  o["estimated"] = estimated;
  o["days"] = std::move(days);
  return o;
}

Result<json> month_requests(db::Connection& conn, const std::string& from, const std::string& to, std::int64_t day) {
  VEKO_TRY_ASSIGN(auto requests, approved_requests(conn, from, to));
  json out = json::array();
  for (const auto& r : requests) {
    std::optional<std::int64_t> person = r.person_id;
    // The person stored on the request wins over a lookup by user number.
    if (!person) {
      VEKO_TRY_ASSIGN(person, db::person_id_for_user_no(conn, r.user_no));
    }
    std::int64_t minutes = 0;
    json days = json::array();
    // A request that has day rows, but none in this month, is not estimated; its total stays 0 and
    // it is dropped below.
    const bool estimated = r.day_rows == 0;
    if (!estimated) {
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT work_date,units FROM attendance_leave_days WHERE request_id=?1 AND "
                                            "work_date BETWEEN ?2 AND ?3 ORDER BY work_date"));
      st.bind_all(r.id, from, to);
      VEKO_TRY(st.each_row([&](db::Statement& d) {
        // Each day is rounded before adding, so the total equals the sum of the listed days. Two
        // days of 0.33 units at 480 give 158 + 158 = 316, not 317.
        const std::int64_t m = round_minutes(d.real(1) * static_cast<double>(day));
        minutes += m;
        days.push_back(json{{"minutes", m}, {"work_date", d.text(0)}});
      }));
    } else {
      minutes = estimated_minutes(r, from, to, day);
    }
    if (minutes < 1) continue;
    std::optional<std::string> payroll_as;
    if (!leave_types::is_core_leave_code(r.leave_type)) {
      VEKO_TRY_ASSIGN(payroll_as, payroll_category_of(conn, r.leave_type));
    }
    out.push_back(request_object(r, person, minutes, estimated, std::move(days), payroll_as));
  }
  return out;
}

// The range includes `year_start` but stops before `from`, so closing January yields an empty
// list. Requests without day rows are not counted, as the query starts from the day rows.
Result<json> year_to_date(db::Connection& conn, const std::string& year_start, const std::string& from, std::int64_t day) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "SELECT d.user_no,d.leave_type,d.units FROM attendance_leave_days d JOIN "
                               "attendance_leave_requests r ON r.id=d.request_id WHERE r.status='approved' AND "
                               "d.work_date>=?1 AND d.work_date<?2 AND {}",
                               db::active_person_row_filter("d"))));
  st.bind_all(year_start, from);
  std::map<std::int64_t, std::map<std::string, std::int64_t>> minutes;
  std::map<std::string, std::string> categories;
  std::vector<std::tuple<std::int64_t, std::string, double>> rows;
  // Rows are collected first because the category lookups can fail, and their error must be
  // returned from this function, not from inside the callback.
  VEKO_TRY(st.each_row([&](db::Statement& r) { rows.emplace_back(r.int64(0), r.text(1), r.real(2)); }));
  for (const auto& [user_no, code, units] : rows) {
    // The category is looked up once per leave code, however many rows use it.
    auto cat = categories.find(code);
    if (cat == categories.end()) {
      std::string c = code;
      if (!leave_types::is_core_leave_code(code)) {
        VEKO_TRY_ASSIGN(c, payroll_category_of(conn, code));
      }
      cat = categories.emplace(code, c).first;
    }
    // Codes that share a category are merged here, each row being rounded before it is added.
    minutes[user_no][cat->second] += round_minutes(units * static_cast<double>(day));
  }
  json out = json::array();
  for (const auto& [user_no, by_category] : minutes) {
    VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, user_no));
    json m = json::object();
    for (const auto& [c, v] : by_category) m[c] = v;
    out.push_back(json{{"minutes", m}, {"person_id", person ? json(*person) : json(nullptr)}, {"user_no", user_no}});
  }
  return out;
}

}  // namespace

// Halves round away from zero: 0.5 becomes 1.
std::int64_t round_minutes(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// 09:30 gives 570. Hours and minutes are not held to clock limits, so 24:00 gives 1440, and a text
// with seconds is refused.
std::optional<std::int64_t> parse_clock_minutes(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = signed_decimal(text.substr(0, colon)), m = signed_decimal(text.substr(colon + 1));
  if (!h || !m) return std::nullopt;
  return *h * 60 + *m;
}

Result<std::string> payroll_category_of(db::Connection& conn, std::string_view code) {
  VEKO_TRY_ASSIGN(auto type, leave_types::leave_type_by_code(conn, code));
  // A stored leave type decides its own category. Without one, a core code is its own category and
  // any other code falls under "other".
  if (type) return type->payroll_as;
  return leave_types::is_core_leave_code(code) ? std::string(code) : std::string("other");
}

Result<nlohmann::json> close_leave_summary(db::Connection& conn, std::string_view month, std::int64_t day_minutes) {
  VEKO_TRY_ASSIGN(auto range, parse_year_month(month));
  const std::string from = write_date(range.first), to = write_date(range.second);
  // The year is taken from the month being closed, so the running totals restart each January.
  const std::string year_start = fmt::format("{}-01-01", from.substr(0, 4));
  VEKO_TRY_ASSIGN(auto requests, month_requests(conn, from, to, day_minutes));
  VEKO_TRY_ASSIGN(auto ytd, year_to_date(conn, year_start, from, day_minutes));
  json out = json::object();
  out["day_minutes"] = day_minutes;
  out["requests"] = std::move(requests);
  out["year_to_date"] = std::move(ytd);
  // This bound is exclusive: it is the first day of the closed month, whose own leave appears
  // under `requests`.
  out["year_to_date_before"] = from;
  out["year_to_date_from"] = year_start;
  return out;
}

}  // namespace veko::attendance_close
