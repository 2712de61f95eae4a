/*
 * Lists personal outings, decides or withdraws them and proposes a leave span for excess minutes.
 * Review accepts only pending rows, while withdrawal also takes those still out; both repeat the
 * status in the UPDATE and read 0 changed rows as a refusal. outing_excess_leave_span works on
 * JSON with the keys outing_to_json writes, not on the database, and reads the return time through
 * parse_local_minute.
 */
#include "attendance_requests/outing.h"

#include <fmt/format.h>

#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/person_link.h"
#include "db/request_caches.h"
#include "db/request_steps.h"

namespace veko::requests {
namespace {

// Keeps a null column apart from an empty text; outing_excess_leave_span skips outings whose
// return_at is not a string.
Result<nlohmann::json> opt_text_json(const db::Statement& row, int col) {
  if (row.is_null(col)) return nlohmann::json(nullptr);
  return nlohmann::json(row.text(col));
}

}  // namespace

// The two flags become JSON booleans through the != 0. For `converted` this matters:
// outing_excess_leave_span compares it with false, and a JSON number 0 would not be equal to that.
Result<nlohmann::json> outing_to_json(const db::Statement& r) {
  nlohmann::json o{{"id", r.int64(0)},           {"work_date", r.text(1)},     {"out_at", r.text(2)},
                   {"return_manual", r.int64(4) != 0}, {"minutes", r.int64(5)}, {"reason", r.text(6)},
                   {"status", r.text(7)},        {"review_note", r.text(8)},   {"converted", r.int64(10) != 0}};
  VEKO_TRY_ASSIGN(o["return_at"], opt_text_json(r, 3));
  o["leave_request_id"] = r.is_null(9) ? nlohmann::json(nullptr) : nlohmann::json(r.int64(9));
  return o;
}

Result<std::string> list_outings(db::Connection& conn, std::string_view month) {
  VEKO_TRY_ASSIGN(auto range, parse_year_month(month));
  // The literal 0 fills column 10, which outing_to_json reads as `converted`, so each listed row
  // carries false there and the person's columns start at 11.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "SELECT o.id,o.work_date,o.out_at,o.return_at,o.return_manual,o.minutes,o.reason,"
                               "o.status,o.review_note,o.leave_request_id,0,o.user_no,COALESCE(u.name,''),"
                               "COALESCE(u.emp_id,'') FROM attendance_personal_outings o LEFT JOIN users u ON "
                               "u.user_no=o.user_no WHERE o.work_date BETWEEN ?1 AND ?2 AND o.status<>'withdrawn' "
                               "AND {} ORDER BY o.work_date DESC,o.out_at DESC",
                               db::active_person_row_filter("o"))));
  // The range comes from parse_year_month, which has already refused an unreadable month; both
  // dates are included.
  st.bind_all(write_date(range.first), write_date(range.second));
  auto rows = nlohmann::json::array();
  VEKO_TRY(st.each_row([&](db::Statement& r) -> Result<void> {
    VEKO_TRY_ASSIGN(auto o, outing_to_json(r));
    o["user_no"] = r.int64(11);
    o["name"] = r.text(12);
    o["emp_id"] = r.text(13);
    rows.push_back(std::move(o));
    return {};
  }));
  return nlohmann::json{{"ok", true}, {"month", month}, {"rows", rows}}.dump();
}

Result<void> update_outing_status(db::Connection& conn, std::int64_t id, std::string_view decision,
                                  std::int64_t reviewer, std::string_view note_text) {
  if (decision != "approved" && decision != "rejected") return fail("審核結果無效");
  // The limits below count the trimmed note, so three blanks are no reason for a rejection.
  const std::string note(trim_space(note_text));
  if (utf8_chars(note) > 300) return fail("審核備註最多 300 個字");
  if (decision == "rejected" && utf8_chars(note) < 3) return fail("退回申請請填寫至少 3 個字的原因");
  // An outing that is still out is not pending and cannot be decided yet; it ends in the same
  // refusal as an unknown id or a decided outing.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_personal_outings SET status=?2,reviewed_by=?3,"
                                            "reviewed_at=datetime('now','+8 hours'),review_note=?4 WHERE id=?1 "
                                            "AND status='pending'",
                                            id, decision, reviewer, note));
  if (changed == 0) return fail("申請已處理或不存在，請重新整理");
  // Runs after the row count is checked, so only a real change drops the caches.
  db::invalidate_db_caches(db::connection_path(conn));
  return {};
}

Result<void> withdraw_outing(db::Connection& conn, std::int64_t id, std::int64_t actor,
                             std::optional<std::int64_t> own_user_no) {
  std::int64_t user_no = 0;
  std::string status;
  {
    // Reads owner and status first, so that each refusal can have its own text; the statement is
    // gone before the UPDATE runs.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,status FROM attendance_personal_outings WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("找不到這筆外出紀錄");
    user_no = st.int64(0);
    status = st.text(1);
  }
  // Without `own_user_no` the owner is not compared, and `actor` serves only the step and audit
  // records.
  if (own_user_no && *own_user_no != user_no) return fail("只能撤回自己的外出紀錄");
  if (status != "out" && status != "pending") return fail("這筆外出已審核完成，不能撤回");
  // The WHERE clause allows the same two states as the check above, so a row decided in between is
  // left as it is.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_personal_outings SET status='withdrawn',"
                                            "review_note='申請人撤回' WHERE id=?1 AND status IN ('out','pending')",
                                            id));
  if (changed == 0) return fail("這筆外出已審核完成，不能撤回");
  // An outing still out has no steps yet.
  if (status == "pending") VEKO_TRY(db::close_request_steps(conn, "outing", id, "withdrawn", actor, "申請人撤回", false));
  // Comes last, and its result is the function's: a failed audit write makes the withdrawal fail
  // for the caller.
  return auth::write_audit(conn, actor, "attendance_outing_withdraw", fmt::format("id={};user={}", id, user_no), "ok");
}

std::optional<NaiveDateTime> parse_local_minute(std::string_view text) {
  // The fixed length makes every index below valid. It also refuses seconds, a "T" between date
  // and time, and one-digit hours such as "9:30".
  if (text.size() != 16 || text[10] != ' ' || text[13] != ':') return std::nullopt;
  auto date = parse_ymd(text.substr(0, 10));
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (!date || !digit(11) || !digit(12) || !digit(14) || !digit(15)) return std::nullopt;
  // Only digits have been checked so far: "24:00" gets this far and is passed on as hour 24, so
  // the range is left to datetime_from_date_hms.
  const unsigned h = (text[11] - '0') * 10 + (text[12] - '0');
  const unsigned m = (text[14] - '0') * 10 + (text[15] - '0');
  return datetime_from_date_hms(*date, h, m, 0);
}

// The first match in list order wins, so the caller's sorting decides which outing is proposed.
std::optional<nlohmann::json> outing_excess_leave_span(const nlohmann::json& outings, std::int64_t excess_minutes) {
  for (const auto& o : outings) {
    // A missing or non-string status becomes an empty text and fails the next test. The key is
    // read directly only after value() has shown that it exists, since a const JSON object must
    // not be indexed by an absent key.
    const auto status = o.value("status", nlohmann::json()).is_string() ? o["status"].get<std::string>() : "";
    if (status != "pending" && status != "approved") continue;
    // A missing flag skips the outing just as true does; only an explicit false goes on.
    if (!o.contains("converted") || o["converted"] != false) continue;
    if (!o.contains("return_at") || !o["return_at"].is_string()) continue;
    auto back = parse_local_minute(o["return_at"].get<std::string>());
    // An unreadable return time skips this outing, and the search goes on with the next one.
    if (!back) continue;
    const std::int64_t end = back->time.hour() * 60 + back->time.minute();
    // Counts back from the return and wraps at midnight. Returning at 14:20 with 35 minutes gives
    // 860 - 35 = 825, 13:45. Returning at 00:30 with 60 gives -30; C++ keeps the sign in %, so
    // 1440 is added and the start is 1410, 23:30.
    const std::int64_t start = ((end - excess_minutes) % 1440 + 1440) % 1440;
    // `date` is the outing's work_date, not the day of the return, also when the start has wrapped
    // past midnight.
    return nlohmann::json{{"outing_id", o.value("id", nlohmann::json())},
                          {"date", o.value("work_date", nlohmann::json())},
                          {"start", fmt::format("{:02}:{:02}", start / 60, start % 60)},
                          {"end", fmt::format("{:02}:{:02}", end / 60, end % 60)}};
  }
  return std::nullopt;
}

}  // namespace veko::requests
