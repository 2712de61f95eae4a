#include "home/home_overview.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "attendance_workbench/day_cutoff.h"
#include "auth/rights.h"
#include "clock/datetime.h"
#include "db/feature_modules.h"
#include "server/device_state.h"
#include "todos/json_read.h"
#include "todos/sources.h"

namespace veko::home {

using nlohmann::json;
using todos::json_array_member;
using todos::json_text_member;
using todos::todo_sources;

namespace {

// A source's JSON text read back; none when it failed, does not read or says "ok":false.
std::optional<json> read_source(Result<std::string> text) {
  // Three kinds of failure become the same empty answer: an error result, text that is not JSON,
  // and an object that reports "ok":false. An array or an object without "ok" passes.
  if (!text) return std::nullopt;
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded() || (v.is_object() && v.contains("ok") && v["ok"] == false)) return std::nullopt;
  return v;
}

// A source that was not installed is empty and must not be called; it counts as one that gave no
// answer.
template <class F, class... A>
std::optional<json> ask(const F& source, A&&... args) {
  if (!source) return std::nullopt;
  return read_source(source(std::forward<A>(args)...));
}

// The `contains` test has to come first, because reading a missing key from a const JSON object is
// undefined.
json member_or_null(const json& v, const char* name) {
  return v.is_object() && v.contains(name) ? v[name] : json(nullptr);
}

bool holds(const auth::Session& s, std::string_view word) {
  return std::find(s.permissions.begin(), s.permissions.end(), word) != s.permissions.end();
}

// When the shift has no name, the day type is shown in its place, so the field still says what
// kind of day it is.
json today_of(const json& row) {
  const json shift = member_or_null(row, "shift");
  const std::string name = json_text_member(shift, "name");
  return json{{"status", member_or_null(row, "status")},
              {"first", member_or_null(row, "first")},
              {"last", member_or_null(row, "last")},
              {"shift", name.empty() ? json_text_member(row, "day_type") : name}};
}

// The `view` setting guards today's row and the month summary, while the leave balances are added
// either way. `today`, `month` and `balances` are left out when their source gives nothing; an
// empty `balances` array instead means that the source answered but no row qualified.
json me_card(db::Connection& conn, std::uint32_t user_no, const std::string& date, int year) {
  const auto& s = todo_sources();
  const bool view = auth::read_self_service_setting(conn, "view");
  json me{{"date", date}, {"view", view}};
  if (view) {
    todos::DailyPageQuery q;
    q.date = date;
    // The person is selected through the page's search text, for example '#12', and the first row
    // returned is taken as theirs.
    q.search = fmt::format("#{}", user_no);
    if (auto page = ask(s.daily_page_json, conn, q)) {
      const auto rows = json_array_member(*page, "rows");
      if (!rows.empty()) me["today"] = today_of(rows[0]);
    }
    // The first seven characters of the date are the month: '2026-03-04' gives '2026-03'.
    if (auto month = ask(s.person_month_days, conn, user_no, std::string_view(date).substr(0, 7)))
      if (month->is_object() && month->contains("summary")) me["month"] = (*month)["summary"];
  }
  if (auto balances = ask(s.person_leave_balances, conn, user_no, year)) {
    json kept = json::array();
    // Rows without a numeric `available_days` are dropped, so the page can rely on a number there.
    for (const json& row : json_array_member(*balances, "rows"))
      if (row.is_object() && row.contains("available_days") && row["available_days"].is_number())
        kept.push_back(json{{"label", member_or_null(row, "label")},
                            {"available_days", row["available_days"]},
                            {"used_days", member_or_null(row, "used_days")},
                            {"pending_days", member_or_null(row, "pending_days")}});
    me["balances"] = std::move(kept);
  }
  return me;
}

// Merges three request lists into totals and one recent list. The totals cover every item with a
// known status, not just the five shown: seven pending requests give a count of 7 and five rows.
std::optional<json> my_requests(db::Connection& conn, std::uint32_t user_no) {
  auto lists = ask(todo_sources().pending_request_counts, conn, user_no);
  if (!lists) return std::nullopt;
  json counts{{"pending", 0}, {"approved", 0}, {"rejected", 0}};
  std::vector<json> recent;
  constexpr std::pair<const char*, const char*> kLists[] = {
      {"leaves", "leave"}, {"overtime", "overtime"}, {"corrections", "correction"}};
  for (const auto& [list, kind] : kLists) {
    for (const json& item : json_array_member(*lists, list)) {
      const std::string status = json_text_member(item, "status");
      // The three preset keys act as the filter. A request with another status is not counted, yet
      // it still enters the recent list.
      if (counts.contains(status)) counts[status] = counts[status].get<std::int64_t>() + 1;
      std::string date;
      // The first of these fields that holds text wins, which lets one loop serve the three
      // request kinds.
      for (const char* field : {"start_date", "work_date", "punch_date"})
        if (date.empty()) date = json_text_member(item, field);
      recent.push_back(json{{"kind", kind},
                            {"status", status},
                            {"date", date},
                            {"label", json_text_member(item, "leave_type")},
                            {"created_at", json_text_member(item, "created_at")},
                            {"stage", member_or_null(item, "stage")},
                            {"waiting", member_or_null(item, "waiting")}});
    }
  }
  // Newest first, by comparing the timestamps as text, which holds as long as they share one
  // sortable format. Equal times keep the order leave, overtime, correction. The cut to five must
  // follow the sort, or newer requests could be lost.
  std::stable_sort(recent.begin(), recent.end(), [](const json& a, const json& b) {
    return a["created_at"].get<std::string>() > b["created_at"].get<std::string>();
  });
  if (recent.size() > 5) recent.resize(5);
  return json{{"counts", std::move(counts)}, {"recent", std::move(recent)}};
}

std::optional<json> team_card(db::Connection& conn, const auth::Session& session, const std::string& date) {
  const auto& s = todo_sources();
  todos::DailyPageQuery q;
  q.date = date;
  q.manager = session.id;
  auto day = ask(s.daily_page_json, conn, q);
  auto queue = ask(s.manager_queue, conn, session.id, std::string_view("all"), std::int64_t{1});
  // Both sources are needed: without either the day page or the queue the whole card is left out,
  // so it never appears half filled.
  if (!day || !queue) return std::nullopt;
  auto rows = json_array_member(*queue, "rows");
  // Shortens the rows only; `pending_total` comes from the source and may be larger than five.
  if (rows.size() > 5) rows.resize(5);
  return json{{"date", date},
              {"total", member_or_null(*day, "total")},
              {"summary", member_or_null(*day, "summary")},
              {"pending_total", member_or_null(*queue, "pending_total")},
              {"pending", rows}};
}

// `active` is the present headcount, whatever month is passed. `hires` and `leaves` compare the
// first seven characters of the start and end dates with the month, so an end date later in the
// month already counts. `leaves` means employment ending, not leave requests, and a row without a
// date matches neither.
Result<json> hr_card(db::Connection& conn, const std::string& month) {
  VEKO_TRY_ASSIGN(auto active, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users WHERE person_kind='staff' "
                                                              "AND employment_status!='inactive'"));
  VEKO_TRY_ASSIGN(auto hires, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users WHERE person_kind='staff' "
                                                             "AND substr(employment_start,1,7)=?1",
                                                             month));
  VEKO_TRY_ASSIGN(auto leaves, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users WHERE person_kind='staff' "
                                                              "AND substr(employment_end,1,7)=?1",
                                                              month));
  return json{{"month", month}, {"active", active}, {"hires", hires}, {"leaves", leaves}};
}

Result<json> payroll_card(db::Connection& conn, const std::string& month) {
  VEKO_TRY_ASSIGN(auto status, conn.query_optional<std::string>(
                                   "SELECT status FROM payroll_runs WHERE month=?1 ORDER BY version DESC LIMIT 1", month));
  // The highest version of the month decides. No run at all gives 未試算 with a null status, and any
  // status other than preview or approved is shown as 已重開.
  const std::string label = !status                  ? "未試算"
                            : *status == "preview"   ? "待覆核"
                            : *status == "approved"  ? "已定稿"
                                                     : "已重開";
  return json{{"month", month}, {"status", status ? json(*status) : json(nullptr)}, {"label", label}};
}

// Both keys are present at all times; a source that gives no answer leaves its value null, and the
// other part is still filled.
json system_card(db::Connection& conn) {
  const auto& s = todo_sources();
  json backup = nullptr, update = nullptr;
  if (auto b = ask(s.backup_status, conn))
    backup = json{{"status", member_or_null(*b, "status")},
                  {"last_date", member_or_null(*b, "last_date")},
                  {"detail", member_or_null(*b, "detail")}};
  if (auto u = ask(s.update_status, conn))
    update = json{{"current", member_or_null(*u, "current")},
                  {"latest", member_or_null(*u, "latest")},
                  {"available", member_or_null(*u, "available")},
                  {"last_error", member_or_null(*u, "last_error")}};
  return json{{"backup", std::move(backup)}, {"update", std::move(update)}};
}

// Accepts the year only if all four leading characters were consumed as a number: '2026-03-04'
// gives 2026, while '' or '20a6' falls back to 2026.
int year_of(const std::string& date) {
  int year = 0;
  const std::string_view head = std::string_view(date).substr(0, std::min<std::size_t>(4, date.size()));
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), year);
  return head.size() == 4 && ec == std::errc() && end == head.data() + head.size() ? year : 2026;
}

}  // namespace

json build_home_overview(db::Connection& conn, const auth::Session& session) {
  auto day = attendance_workbench::attendance_day_now(conn);
  // If the attendance day cannot be determined, the calendar date is used, so the page can still
  // be built.
  const std::string date = day ? *day : today_text();
  const std::string month = date.substr(0, std::min<std::size_t>(7, date.size()));
  json out = json::object();

  auto modules = db::load_feature_modules(conn);
  // The personal cards need the attendance module switched on and a login linked to a person; if
  // the module settings cannot be read, they are left out too.
  if (modules && modules->attendance && session.person_user_no) {
    const std::uint32_t user_no = *session.person_user_no;
    out["me"] = me_card(conn, user_no, date, year_of(date));
    json quick = json::array();
    // Lists the request kinds that the self-service settings allow, in this fixed order; with none
    // allowed, `quick` is an empty array.
    for (const char* kind : {"leave", "correction", "overtime"})
      if (auth::read_self_service_setting(conn, kind)) quick.push_back(kind);
    out["quick"] = std::move(quick);
    if (auto requests = my_requests(conn, user_no)) out["my_requests"] = std::move(*requests);
  }
  if (session.is_manager)
    if (auto team = team_card(conn, session, date)) out["team"] = std::move(*team);
  // An error from the query is dropped here on purpose of keeping the other cards: the key is
  // simply not set. The payroll card below works the same way.
  if (holds(session, "people"))
    if (auto hr = hr_card(conn, month)) out["hr"] = std::move(*hr);
  if (holds(session, "payroll"))
    if (auto payroll = payroll_card(conn, month)) out["payroll"] = std::move(*payroll);
  if (holds(session, "system")) out["system"] = system_card(conn);
  // Any one of the four rights is enough, and the value is a bare flag without data.
  if (holds(session, "people") || holds(session, "attendance") || holds(session, "roveva") || holds(session, "payroll"))
    out["reports"] = true;
  if (holds(session, "roveva") || auth::is_viewer(session))
    if (auto rooms = server::overview_devices_if_allowed(conn)) {
      // The device overview arrives as JSON text and is parsed so that it nests as an object
      // rather than as a quoted string; text that does not parse leaves `rooms` out.
      json v = json::parse(*rooms, nullptr, false);
      if (!v.is_discarded()) out["rooms"] = std::move(v);
    }
  return out;
}

}  // namespace veko::home
