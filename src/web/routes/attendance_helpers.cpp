/*
 * Turns route input into dates, minutes and person scopes, and passes month checks and approval
 * records on to the database layer. The date reader reports bad text as an error, while the
 * lenient clock reader replaces it with 0. Several functions only forward to a function of the
 * same name in an outer or sibling namespace, so their calls must stay qualified. Apart from
 * default_attendance_date, which opens a connection of its own, the database helpers work on the
 * caller's connection.
 */
#include "web/routes/attendance_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "attendance_workbench/day_cutoff.h"
#include "clock/date_list.h"
#include "clock/datetime_text.h"
#include "clock/hhmm.h"
#include "core/json_strict.h"
#include "db/request_approvals.h"
#include "db/month_lock.h"
#include "db/open.h"
#include "db/people.h"
#include "db/request_caches.h"
#include "db/request_steps.h"
#include "web/http/text.h"

namespace veko::web {
namespace {

// Empty text is not a number, and the plain range test accepts ASCII digits only, whatever the
// locale.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts one leading "+", so "+5" gives 5, while "+", "-5", " 5" and a value beyond 64 bits give
// nothing.
std::optional<std::uint64_t> unsigned_of(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr std::string_view kTables[][2] = {
    {"leave", "attendance_leave_requests"},
    {"overtime", "attendance_overtime_requests"},
    {"correction", "attendance_corrections"},
    {"outing", "attendance_personal_outings"},
    {"ot_exempt", "attendance_after_hours_exemptions"},
};

}  // namespace

// The shape test comes first, so "2024-1-05" is refused for its length. "2024-02-30" has the right
// shape and is left to the date parser.
Result<NaiveDate> parse_iso_date(std::string_view text) {
  bool shaped = text.size() == 10;
  for (std::size_t i = 0; shaped && i < 10; ++i)
    shaped = (i == 4 || i == 7) ? text[i] == '-' : (text[i] >= '0' && text[i] <= '9');
  if (shaped)
    if (auto d = parse_date_with(text, "%Y-%m-%d")) return *d;
  return fail("日期格式請使用 YYYY-MM-DD");
}

std::optional<std::int64_t> parse_hhmm_minutes(std::string_view text) {
  // Without the qualifier this would call itself without end.
  return veko::parse_hhmm_minutes(text);
}

// Does no range check and ignores everything from a second colon on: "9:30:15" gives 570, "7"
// gives 420, "ab:30" gives 30 and "25:70" gives 1570. Capping each part at 32 bits keeps the
// multiplication within 64 bits.
std::int64_t lenient_clock_minutes(std::string_view text) {
  const auto colon = text.find(':');
  const std::string_view h = text.substr(0, colon);
  std::string_view m = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  m = m.substr(0, m.find(':'));
  auto read = [](std::string_view s) -> std::int64_t {
    auto v = unsigned_of(s);
    return v && *v <= UINT32_MAX ? static_cast<std::int64_t>(*v) : 0;
  };
  return read(h) * 60 + read(m);
}

std::vector<std::string> parse_date_list(std::string_view text) {
  return veko::parse_date_list(text);
}

NaiveDate today_date() {
  auto now = now_utc();
  if (!now) return *parse_ymd(today_text());
  return local_date_of(*now);
}

// Falls back to the local date both when the database cannot be opened and when the attendance day
// cannot be read.
std::string default_attendance_date(const std::string& database_path) {
  auto conn = db::open_database(database_path);
  if (conn)
    if (auto day = attendance_workbench::attendance_day_now(*conn)) return *day;
  return today_text();
}

Result<void> ensure_month_open(db::Connection& conn, std::string_view date_text) {
  return db::ensure_month_open(conn, date_text);
}

std::optional<std::string> ensure_month_open_text(db::Connection& conn, std::string_view date_text) {
  // The qualifier picks the wrapper above; an unqualified call would also find the db function
  // through its Connection argument.
  auto r = web::ensure_month_open(conn, date_text);
  if (r) return std::nullopt;
  return r.error().message;
}

Result<std::int64_t> current_person_id(db::Connection& conn, std::int64_t user_no) {
  auto id = db::active_person_id(conn, user_no);
  // Only "not_found" gets the readable text; other database errors reach the caller unchanged.
  if (!id && id.error().has_code("not_found")) return fail("找不到這位人員的在職身分");
  return id;
}

// An empty result has two meanings: the account holds "attendance", or it has no person linked. A
// caller that must tell them apart has to check the permission as well, as acting_scope does for
// leave cancellations.
std::optional<std::uint32_t> self_scope_user_no(const auth::Session& session) {
  if (std::find(session.permissions.begin(), session.permissions.end(), "attendance") != session.permissions.end())
    return std::nullopt;
  return session.person_user_no;
}

Result<void> record_request_approval(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                                     std::int64_t stage, std::string_view decision, std::int64_t actor_id,
                                     bool by_staff, std::string_view note) {
  return db::record_request_approval(conn, kind, request_id, stage, decision, actor_id, by_staff, note);
}

}  // namespace veko::web
