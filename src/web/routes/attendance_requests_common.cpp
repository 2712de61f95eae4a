/*
 * Holds the plain functions that the request handlers are built from: they read form and query
 * values, shape JSON answers, open the database and run the ownership and period checks. A handler
 * that changes a request typically parses the body, takes the person through filing_user_no, does
 * its work in a transaction and then calls after_request_change. GET lists go through range_list,
 * which settles the period first and then runs the list function it is given on a connection
 * opened for that request. No state is kept between calls, so each function depends only on its
 * arguments, the session and the database.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/open.h"
#include "db/request_caches.h"
#include "db/request_context.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"
#include "request_push.h"
#include "web/routes/attendance_helpers.h"
#include "web/routes/attendance_requests_internal.h"

namespace veko::web::requests {

bool holds(const auth::Session& session, std::string_view permission) {
  return std::ranges::find(session.permissions, permission) != session.permissions.end();
}

std::string param(const QueryMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// Blanks around the value are trimmed and the whole remainder must parse, so " +7 " gives 7 while
// "7a", "" and a number beyond 64 bits give none.
std::optional<std::int64_t> int_param(const QueryMap& map, std::string_view key) {
  const std::string raw = param(map, key);
  std::string_view text = trim_space(raw);
  // std::from_chars accepts a leading minus but not a plus, so the plus is dropped by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

ApiResponse ok_json(const nlohmann::json& body) {
  // With the default handler dump throws on invalid UTF-8; replace puts U+FFFD in its place, so a
  // damaged stored text still yields an answer.
  return json_answer("200 OK", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ApiResponse message_answer(bool ok, std::string_view message) { return json_answer("200 OK", json_message(ok, message)); }

ApiResponse error_answer(std::string_view message) { return json_answer("200 OK", json_error(message)); }

Result<db::Connection> open_request_db(const ApiRequest& r) { return db::open_database(r.database_path); }

// Call it only once the transaction has committed: caches dropped earlier could be refilled from
// the old rows.
void after_request_change(const ApiRequest& r, std::string_view kind, std::int64_t id) {
  db::invalidate_db_caches(r.database_path);
  push_request_update(r.database_path, kind, id, r.session.id);
}

Result<std::int64_t> filing_user_no(const ApiRequest& r, const QueryMap& form, std::string_view own_only) {
  const auto user_no = int_param(form, "user_no");
  // The upper bound keeps the number within 32 unsigned bits; 0 passes here.
  if (!user_no || *user_no < 0 || *user_no > UINT32_MAX) return fail("人員編號無效");
  if (auto own = self_scope_user_no(r.session); own && static_cast<std::int64_t>(*own) != *user_no)
    return fail(std::string(own_only));
  return *user_no;
}

// Either match is enough, the person number or the person id. Both ids must be present for the
// second, so two missing ids never count as the same person.
bool is_own(const auth::Session& session, std::int64_t user_no, std::optional<std::int64_t> person_id) {
  if (session.person_user_no && static_cast<std::int64_t>(*session.person_user_no) == user_no) return true;
  return session.person_id && person_id && *session.person_id == *person_id;
}

Result<std::string_view> review_request_table(std::string_view kind) {
  // leave_cancel is turned away before the table lookup, so callers of this function handle the
  // other kinds only.
  if (kind == "leave_cancel") return fail("申請類型無效");
  return db::request_table(kind);
}

Result<bool> check_self_review(db::Connection& conn, const auth::Session& session, std::string_view kind,
                               std::int64_t id, std::string_view status) {
  VEKO_TRY_ASSIGN(auto table, review_request_table(kind));
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT user_no,person_id FROM {} WHERE id=?1 AND status=?2", table)));
  st.bind_all(id, status);
  VEKO_TRY_ASSIGN(bool row, st.step());
  // An absent row, a row in another status and someone else's request all give false; the caller
  // cannot tell them apart from this result.
  if (!row || !is_own(session, st.int64(0), st.opt_int64(1))) return false;
  if (holds(session, "system")) return true;
  return fail("不可審核本人的申請，請由系統管理者或其他具考勤審核權限的帳號覆核");
}

Result<std::pair<std::string, std::int64_t>> load_request_stage(db::Connection& conn, std::string_view kind,
                                                                 std::int64_t id) {
  VEKO_TRY_ASSIGN(auto table, review_request_table(kind));
  VEKO_TRY_ASSIGN(auto active, db::active_request_step(conn, kind, id));
  if (active) {
    VEKO_TRY_ASSIGN(auto status,
                    conn.query_optional<std::string>(fmt::format("SELECT status FROM {} WHERE id=?1", table), id));
    // An active step alone is not enough, the row itself must still be pending. A missing row
    // leaves the optional empty, which compares unequal, and the query below then reports it as
    // gone.
    if (status == "pending") return std::pair<std::string, std::int64_t>("pending", active->step_no);
  }
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT status,stage FROM {} WHERE id=?1", table)));
  st.bind_all(id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail(std::string(kGone));
  return std::pair<std::string, std::int64_t>(st.text(0), st.int64(1));
}

std::string query_date_value(const QueryMap& query, std::string_view key) {
  std::string v = param(query, key);
  // A malformed date becomes "", so callers treat it just like a missing one.
  return parse_iso_date(v) ? v : std::string();
}

// The first rule that applies wins: from with to, then month, then date, then the default day. The
// from, to and date texts are returned as received.
Result<std::pair<std::string, std::string>> list_query_range(const std::string& database_path, const QueryMap& query) {
  using Range = std::pair<std::string, std::string>;
  const std::string from = param(query, "from"), to = param(query, "to");
  if (!from.empty() && !to.empty()) return Range(from, to);
  // Only one end of the period is given here; it is refused, not completed, even when a month or
  // date is also present.
  if (!from.empty() || !to.empty()) return fail("自訂區間請同時填寫起訖日期");
  if (const std::string month = param(query, "month"); !month.empty()) {
    VEKO_TRY_ASSIGN(auto days, parse_year_month(month));
    return Range(write_date(days.first), write_date(days.second));
  }
  if (const std::string date = param(query, "date"); !date.empty()) return Range(date, date);
  const std::string today = default_attendance_date(database_path);
  return Range(today, today);
}

// The period is settled before the database is opened, so a bad range costs no connection. All
// three failures share failure_status; the rows arrive as finished JSON text and are sent
// unchanged.
ApiResponse range_list(const ApiRequest& r, RangeList list, std::string_view failure_status) {
  auto refuse = [&](const Error& e) { return json_answer(failure_status, json_message(false, e.message)); };
  auto range = list_query_range(r.database_path, parse_query(r.query));
  if (!range) return refuse(range.error());
  auto conn = open_request_db(r);
  if (!conn) return refuse(conn.error());
  auto rows = list(*conn, range->first, range->second);
  if (!rows) return refuse(rows.error());
  return json_answer("200 OK", std::move(*rows));
}

std::string_view kind_label(std::string_view kind) {
  if (kind == "leave") return "請假";
  if (kind == "overtime") return "加班";
  if (kind == "correction") return "補登";
  if (kind == "outing") return "外出";
  if (kind == "ot_exempt") return "免延長加班";
  return "考勤";
}

}  // namespace veko::web::requests
