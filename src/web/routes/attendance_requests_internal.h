// What the request route files share: reading the form, the answer shapes, the
// connection with its immediate transaction, the self-review guard, the stage
// of a request, the list period and the steps after a commit.
// Thread-safety: plain functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "web/routes/api.h"

namespace veko::web::requests {

inline constexpr std::string_view kSelfApprovedNote = "（系統管理者處理本人申請，已留存稽核紀錄）";
inline constexpr std::string_view kGone = "申請已處理或不存在，請重新整理";

bool holds(const auth::Session& session, std::string_view permission);

// A key of the map, "" when absent.
std::string param(const QueryMap& map, std::string_view key);
// The key read as a whole decimal number (an optional sign), else none.
std::optional<std::int64_t> int_param(const QueryMap& map, std::string_view key);

// 200 with the object's keys in byte order.
ApiResponse ok_json(const nlohmann::json& body);
ApiResponse message_answer(bool ok, std::string_view message);  // json_message
ApiResponse error_answer(std::string_view message);             // json_error

// The database of the request, opened for this arm alone.
Result<db::Connection> open_request_db(const ApiRequest& r);

// Runs `work` in one immediate transaction and commits when it succeeds;
// nothing stays otherwise.
template <class F>
auto in_immediate_on(db::Connection& conn, F&& work) -> decltype(work(conn)) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  auto result = work(conn);
  if (!result) return result;
  VEKO_TRY(tx.commit());
  return result;
}

// in_immediate_on a fresh connection of the request's database.
template <class F>
auto in_immediate(const ApiRequest& r, F&& work) -> decltype(work(std::declval<db::Connection&>())) {
  VEKO_TRY_ASSIGN(auto conn, open_request_db(r));
  return in_immediate_on(conn, work);
}

// After a committed change of a request: the request caches are dropped and
// the web-push message is queued.
void after_request_change(const ApiRequest& r, std::string_view kind, std::int64_t id);

// The `user_no` a request is filed for: a whole number ("人員編號無效"), and
// for an account limited to its own person that person's (`own_only`).
Result<std::int64_t> filing_user_no(const ApiRequest& r, const QueryMap& form, std::string_view own_only);

// Whether the row belongs to the signed-in person.
bool is_own(const auth::Session& session, std::int64_t user_no, std::optional<std::int64_t> person_id);
// The self-approval flag of a review: true for a system administrator's own
// request, false for someone else's (or a row not in `status`); an own
// request without "system" is refused.
Result<bool> check_self_review(db::Connection& conn, const auth::Session& session, std::string_view kind,
                               std::int64_t id, std::string_view status);

// The table of leave, overtime, correction, outing or ot_exempt.
Result<std::string_view> review_request_table(std::string_view kind);
// ("pending", active step) while the request waits at a step; else its
// stored status and stage.
Result<std::pair<std::string, std::int64_t>> load_request_stage(db::Connection& conn, std::string_view kind,
                                                                 std::int64_t id);

// The value when it is a "YYYY-MM-DD" date, else "".
std::string query_date_value(const QueryMap& query, std::string_view key);
// The period of a GET list: from and to, a month, a date, or the attendance day.
Result<std::pair<std::string, std::string>> list_query_range(const std::string& database_path, const QueryMap& query);

// A GET list of a period (list_query_range, then `list` checks the range);
// a failure is json_message false with `failure_status`.
using RangeList = Result<std::string> (*)(db::Connection&, std::string_view, std::string_view);
ApiResponse range_list(const ApiRequest& r, RangeList list, std::string_view failure_status);

// The request kind's label in messages: "請假", "加班", ... ("考勤" for others).
std::string_view kind_label(std::string_view kind);

}  // namespace veko::web::requests
