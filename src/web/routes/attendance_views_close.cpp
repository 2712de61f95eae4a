// Month close and exception routes: the month's exceptions, acknowledging one,
// closing, the close history, a sealed snapshot and reopening.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "attendance_close/close_request.h"
#include "attendance_exceptions/exceptions.h"
#include "attendance_month_close.h"
#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/month_lock.h"
#include "db/request_caches.h"
#include "web/routes/attendance_views.h"

namespace veko::web {
namespace {

using Ordered = nlohmann::ordered_json;
namespace ex = attendance_exceptions;

struct Params {
  QueryMap map;
  // A missing key and an empty value look the same to callers: both give an empty string.
  std::string operator()(std::string_view key) const {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  }
  // One leading plus is dropped because from_chars does not accept it, so "+7" gives 7. Empty
  // text, "7a", an overflow, or "-1" read into an unsigned T gives 0, which callers cannot tell
  // from a real 0.
  template <class T>
  T number(std::string_view key) const {
    std::string text = (*this)(key);
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    T v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec != std::errc() || end != text.data() + text.size() ? 0 : v;
  }
};

// Refusals keep the 200 status; the false flag handed to json_message is what sets them apart from
// success.
ApiResponse refuse(std::string_view text) { return json_answer("200 OK", json_message(false, text)); }
ApiResponse ok_json(const Ordered& doc) {
  return json_answer("200 OK", doc.dump(-1, ' ', false, Ordered::error_handler_t::replace));
}

ApiResponse month_exceptions(const ApiRequest& r, const Params& p) {
  auto doc = ex::month_exceptions(r.connection, p("month"));
  return doc ? ok_json(*doc) : refuse(doc.error().message);
}

// The item the screen acknowledges, checked against the day as it is now.
Result<Ordered> current_item(db::Connection& conn, std::uint32_t user_no, const std::string& date,
                             const std::string& kind, const std::string& fingerprint) {
  // The day is worked out again from the database, so the decision rests on present data and not
  // on what the screen sent.
  VEKO_TRY_ASSIGN(auto rows, ex::parse_daily_rows(conn, date, fmt::format("#{}", user_no)));
  // Keeps only rows with exactly this number, whatever else the "#" filter lets through. A row
  // without user_no reads as -1, which no unsigned number equals, so it is dropped too.
  std::erase_if(rows, [&](const nlohmann::json& row) { return row.value("user_no", std::int64_t{-1}) != user_no; });
  VEKO_TRY_ASSIGN(auto items, ex::month_exception_rows(conn, rows));
  auto it = std::find_if(items.begin(), items.end(), [&](const Ordered& i) { return i["kind"] == kind; });
  if (it == items.end()) return fail("這筆異常已經不存在，請重新整理");
  // The fingerprint is the one the screen was showing. A difference means the day's data moved in
  // between, so the user must look again before confirming.
  if ((*it)["fingerprint"] != fingerprint) return fail("這天的打卡或申請已有變動，請重新整理後再確認");
  // acknowledge reads person_id as a 64-bit integer and uses it as part of the row's key, so an
  // item without one has to stop here.
  if (!(*it)["person_id"].is_number_integer()) return fail("找不到這位人員的身分紀錄，無法確認");
  return *it;
}

// Stores the acknowledgement and its audit entry in one transaction. Each failed check returns
// before commit, so neither is kept without the other.
Result<void> acknowledge(const ApiRequest& r, const Params& p) {
  const auto user_no = p.number<std::uint32_t>("user_no");
  const std::string date = p("date"), kind = p("kind"), fingerprint = p("fingerprint");
  // Immediate mode takes SQLite's write lock at the start. No other connection can then change
  // punches or close the month between the checks below and the insert.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(r.connection, db::TxMode::Immediate));
  const std::string reason(trim_space(p("reason")));
  const std::size_t n = utf8_chars(reason);
  // The length is taken after trimming and through utf8_chars, not in bytes: a reason of blanks
  // counts as 0 and is refused, while 2 and 300 are both accepted.
  if (n < 2 || n > 300) return fail("確認免處理的原因要填 2 至 300 個字");
  if (ex::exception_kind_label(kind) == "其他") return fail("異常種類無效");
  if (kind == "pending") return fail("待覆核的申請要先核准或退回，不能確認免處理");
  if (kind == "late_punch") return fail("月結後新打卡會在重新月結時併入，不需要確認");
  // Comes before the item is recomputed and written, so a date in a month that is not open ends
  // here with that error.
  VEKO_TRY(db::ensure_month_open(r.connection, date));
  VEKO_TRY_ASSIGN(const Ordered item, current_item(r.connection, user_no, date, kind, fingerprint));
  // One row exists per person, date and kind. Acknowledging again after the day changed overwrites
  // the old fingerprint, reason and account. SQLite's 'now' is UTC, so the update adds eight
  // hours: 17:30 UTC is stored as 01:30 the next day.
  VEKO_TRY(r.connection.execute(
      "INSERT INTO attendance_exception_acks(person_id,work_date,kind,fingerprint,reason,acked_by) "
      "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(person_id,work_date,kind) DO UPDATE SET "
      "fingerprint=excluded.fingerprint,reason=excluded.reason,acked_by=excluded.acked_by,"
      "acked_at=datetime('now','+8 hours')",
      item["person_id"].get<std::int64_t>(), date, kind, fingerprint, reason, r.session.id));
  VEKO_TRY(auth::write_audit(r.connection, r.session.id, "attendance_exception_ack",
                             fmt::format("user_no={};date={};kind={};reason={}", user_no, date, kind, reason),
                             "acked"));
  return tx.commit();
}

ApiResponse close_history(const ApiRequest& r, const Params& p) {
  const std::string month = p("month");
  // Parsed only to reject a malformed month; the range itself is not used, and the queries compare
  // the month text as given.
  if (auto range = parse_year_month(month); !range) return refuse(range.error().message);
  // Called on the spot: the lambda gives the VEKO_TRY macros a function returning Result to leave
  // from, and the last line turns a failure into one refusal.
  auto body = [&]() -> Result<Ordered> {
    // Columns are read by position below, so the order of this list matters: open_count comes last
    // and is column 9. The left join keeps closes that have no exceptions row, and COALESCE turns
    // their count into 0.
    VEKO_TRY_ASSIGN(auto st, r.connection.prepare(
                                 "SELECT p.id,p.version,p.status,p.snapshot_sha256,p.closed_by,p.closed_at,"
                                 "COALESCE(p.reopened_by,0),COALESCE(p.reopened_at,''),p.reopen_reason,"
                                 "COALESCE(x.open_count,0) FROM attendance_period_closes p LEFT JOIN "
                                 "attendance_close_exceptions x ON x.close_id=p.id WHERE p.month=?1 ORDER BY "
                                 "p.version DESC"));
    st.bind_all(month);
    Ordered history = Ordered::array();
    bool closed = false;
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      // Becomes true if one version of the month still has status closed, wherever it stands in
      // the list.
      closed = closed || row.text(2) == "closed";
      history.push_back({{"id", row.int64(0)},
                         {"version", row.int64(1)},
                         {"open_exceptions", row.int64(9)},
                         {"status", row.text(2)},
                         {"sha256", row.text(3)},
                         {"closed_by", row.int64(4)},
                         {"closed_at", row.text(5)},
                         {"reopened_by", row.int64(6)},
                         {"reopened_at", row.text(7)},
                         {"reopen_reason", row.text(8)}});
    }));
    // Counts changes recorded for the month that no close has taken in yet, shown by a null
    // incorporated_close_id.
    VEKO_TRY_ASSIGN(auto late, r.connection.query_value<std::int64_t>(
                                   "SELECT COUNT(*) FROM attendance_period_changes WHERE month=?1 AND "
                                   "incorporated_close_id IS NULL",
                                   month));
    return Ordered{{"ok", true}, {"month", month}, {"closed", closed}, {"late_punches", late}, {"history", history}};
  }();
  return body ? ok_json(*body) : refuse(body.error().message);
}

// Marks a closed version as reopened instead of deleting it, so its row and snapshot hash stay in
// the history. The status change and the audit entry commit together.
Result<void> reopen(const ApiRequest& r, const Params& p) {
  const auto id = p.number<std::int64_t>("id");
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(r.connection, db::TxMode::Immediate));
  const std::string reason(trim_space(p("reason")));
  const std::size_t n = utf8_chars(reason);
  if (n < 3 || n > 300) return fail("重開原因需填 3 至 300 個字");
  constexpr std::string_view kGone = "找不到有效月結，或此版本已重開";
  VEKO_TRY_ASSIGN(auto month, r.connection.query_optional<std::string>(
                                  "SELECT month FROM attendance_period_closes WHERE id=?1 AND status='closed'", id));
  if (!month) return fail(std::string(kGone));
  // The payroll table may not exist in this database, and SQLite fails to prepare a query on a
  // missing table, so its presence is checked first. Without it, no payroll lock applies.
  VEKO_TRY_ASSIGN(bool payroll, r.connection.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE "
                                                               "type='table' AND name='payroll_runs')"));
  if (payroll) {
    VEKO_TRY_ASSIGN(bool locked, r.connection.query_value<bool>("SELECT EXISTS(SELECT 1 FROM payroll_runs WHERE "
                                                                "month=?1 AND status='approved')",
                                                                *month));
    // Approved payroll was settled for this month, so the payroll has to be reopened before the
    // attendance under it.
    if (locked) return fail(fmt::format("{} 薪資已定稿鎖定；請先重開該月薪資再重開考勤月結", *month));
  }
  // The status condition is repeated so that only a version still closed is changed; zero changed
  // rows gives the same message as a failed lookup.
  VEKO_TRY_ASSIGN(int changed, r.connection.execute("UPDATE attendance_period_closes SET status='reopened',"
                                                    "reopened_by=?1,reopened_at=datetime('now','+8 hours'),"
                                                    "reopen_reason=?2 WHERE id=?3 AND status='closed'",
                                                    r.session.id, reason, id));
  if (changed == 0) return fail(std::string(kGone));
  VEKO_TRY(auth::write_audit(r.connection, r.session.id, "attendance_period_reopen",
                             fmt::format("close_id={};reason={}", id, reason), "reopened"));
  return tx.commit();
}

}  // namespace

RouteAnswer attendance_close_routes(const ApiRequest& r) {
  const std::string_view path = r.path;
  const bool get = r.method == "GET";
  // GET requests carry their parameters in the query string, others in the body; the handlers read
  // both the same way through Params.
  const Params p{parse_query(get ? r.query : r.body)};
  if (get && path == "/api/attendance/month-exceptions") return month_exceptions(r, p);
  if (get && path == "/api/attendance/period-close") return close_history(r, p);
  if (get && path == "/api/attendance/period-close/snapshot") {
    // The stored text is sent as it was loaded, without being parsed and written again.
    auto text = load_period_close_snapshot(r.connection, p.number<std::int64_t>("id"));
    return text ? json_answer("200 OK", std::move(*text)) : refuse(text.error().message);
  }
  if (get) return std::nullopt;
  if (path == "/api/attendance/exception/ack") {
    auto done = acknowledge(r, p);
    if (!done) return refuse(done.error().message);
    // Runs only after acknowledge has committed. Clearing earlier would let another request refill
    // the caches from the old data.
    db::invalidate_db_caches(r.database_path);
    return json_answer("200 OK", json_message(true, "已確認免處理；之後這天打卡或申請有變動，會重新列為待處理。"));
  }
  if (path == "/api/attendance/period-close") {
    const std::string month = p("month");
    // Only the exact text "1" counts as acknowledged; "true" or a missing value is passed on as
    // false.
    auto id = attendance_close::close_month_request(r.connection, month, r.session.id, p("acknowledged") == "1");
    if (!id) return refuse(id.error().message);
    db::invalidate_db_caches(r.database_path);
    return ok_json(Ordered{{"ok", true},
                           {"id", *id},
                           {"msg", fmt::format("{} 月結完成；快照已鎖定並保存規則與出勤明細。", month)}});
  }
  if (path == "/api/attendance/period-close/reopen") {
    // The permission is checked before reopen starts its transaction, so a refused request takes
    // no write lock.
    if (std::find(r.session.permissions.begin(), r.session.permissions.end(), "system") == r.session.permissions.end())
      return refuse("只有系統管理者可以重開已結算月份");
    auto done = reopen(r, p);
    if (!done) return refuse(done.error().message);
    db::invalidate_db_caches(r.database_path);
    return json_answer("200 OK",
                       json_message(true, "月份已重開；所有變更仍會留在既有申請與操作稽核中。重新結算會建立新版本並保留舊快照。"));
  }
  return std::nullopt;
}

}  // namespace veko::web
