/*
 * Lists after-hours exemptions and moves them between states. A pending row becomes approved or
 * rejected through review, or withdrawn by withdraw_ot_exemption; an approved one can become
 * cancelled. Each UPDATE repeats the expected status in its WHERE clause, so a count of 0 changed
 * rows shows that the row was no longer in that state. Approving and voiding also need the month
 * of the work date to be open. A failing step or audit write returns after the UPDATE has run, so
 * undoing it falls to the caller's transaction.
 */
#include "attendance_requests/ot_exempt.h"

#include <fmt/format.h>

#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/month_lock.h"
#include "db/person_link.h"
#include "db/request_caches.h"
#include "db/request_steps.h"

namespace veko::requests {

// Reads by position: a SELECT may append columns from 8 on, as list_ot_exemptions does, but must
// not insert any before them. A null reviewed_at stays null in the JSON instead of becoming an
// empty text.
Result<nlohmann::json> ot_exempt_to_json(const db::Statement& r) {
  return nlohmann::json{{"id", r.int64(0)},
                        {"work_date", r.text(1)},
                        {"quota_minutes", r.int64(2)},
                        {"reason", r.text(3)},
                        {"status", r.text(4)},
                        {"review_note", r.text(5)},
                        {"created_at", r.text(6)},
                        {"reviewed_at", r.is_null(7) ? nlohmann::json(nullptr) : nlohmann::json(r.text(7))}};
}

Result<std::string> list_ot_exemptions(db::Connection& conn, std::string_view month) {
  VEKO_TRY_ASSIGN(auto range, parse_year_month(month));
  // Only the person filter, built for the alias "e", is pasted into the text; the dates are bound.
  // The closed flag compares the first seven characters of work_date with the month of a close
  // row, and COALESCE turns a missing name or emp_id into an empty text.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "SELECT e.id,e.work_date,e.quota_minutes,e.reason,e.status,e.review_note,e.created_at,"
                               "e.reviewed_at,e.user_no,COALESCE(u.name,''),COALESCE(u.emp_id,''),EXISTS(SELECT 1 "
                               "FROM attendance_period_closes pc WHERE pc.month=substr(e.work_date,1,7) AND "
                               "pc.status='closed') FROM attendance_after_hours_exemptions e LEFT JOIN users u ON "
                               "u.user_no=e.user_no WHERE e.work_date BETWEEN ?1 AND ?2 AND e.status<>'withdrawn' "
                               "AND {} ORDER BY e.work_date DESC,e.id DESC",
                               db::active_person_row_filter("e"))));
  // BETWEEN includes both ends, so rows on either date of the range are listed.
  st.bind_all(write_date(range.first), write_date(range.second));
  auto rows = nlohmann::json::array();
  VEKO_TRY(st.each_row([&](db::Statement& r) -> Result<void> {
    VEKO_TRY_ASSIGN(auto e, ot_exempt_to_json(r));
    // Columns 8 to 11 follow the eight that ot_exempt_to_json reads; changing the SELECT means
    // changing these numbers too.
    e["user_no"] = r.int64(8);
    e["name"] = r.text(9);
    e["emp_id"] = r.text(10);
    e["month_closed"] = r.int64(11) != 0;
    rows.push_back(std::move(e));
    return {};
  }));
  return nlohmann::json{{"ok", true}, {"month", month}, {"rows", rows}}.dump();
}

Result<void> review_after_hours_exemption(db::Connection& conn, std::int64_t id, std::string_view decision,
                                          std::int64_t reviewer, std::string_view note_text) {
  if (decision != "approved" && decision != "rejected") return fail("審核結果無效");
  // Trimmed before counting, so blanks cannot fill up the three characters a rejection needs, and
  // the trimmed text is what gets stored.
  const std::string note(trim_space(note_text));
  if (utf8_chars(note) > 300) return fail("審核備註最多 300 個字");
  if (decision == "rejected" && utf8_chars(note) < 3) return fail("退回申請請填寫至少 3 個字的原因");
  // Only an approval needs an open month; a rejection goes through in a closed one as well.
  if (decision == "approved") {
    VEKO_TRY_ASSIGN(auto date, conn.query_optional<std::string>("SELECT work_date FROM "
                                                                "attendance_after_hours_exemptions WHERE id=?1 AND "
                                                                "status='pending'",
                                                                id));
    // No date means no pending row with this id. The lock check is then skipped, and the UPDATE
    // below changes nothing and gives the refusal.
    if (date) VEKO_TRY(db::ensure_month_open(conn, *date));
  }
  // A second decision on the same row finds it no longer pending and changes 0 rows, so the first
  // one stands. SQLite's 'now' is UTC, so the stored time is UTC+8.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_after_hours_exemptions SET status=?2,reviewed_by=?3,"
                                            "reviewed_at=datetime('now','+8 hours'),review_note=?4 WHERE id=?1 AND "
                                            "status='pending'",
                                            id, decision, reviewer, note));
  if (changed == 0) return fail("申請已處理或不存在，請重新整理");
  // Reached only once a row has really changed; a refused decision leaves the caches alone.
  db::invalidate_db_caches(db::connection_path(conn));
  return {};
}

// With `own_user_no` set, only that person's request can be withdrawn; without it, `actor` is not
// compared with the owner.
Result<void> withdraw_ot_exemption(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                   std::optional<std::int64_t> own_user_no) {
  std::int64_t user_no = 0;
  std::string status;
  {
    // The inner block ends the life of the SELECT statement before the UPDATE below runs on the
    // same table.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,status FROM attendance_after_hours_exemptions WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("找不到這筆免延長加班申請");
    user_no = st.int64(0);
    status = st.text(1);
  }
  // Ownership comes before status, so another person's request gets this refusal whatever its
  // state.
  if (own_user_no && *own_user_no != user_no) return fail("只能撤回自己的申請");
  if (status != "pending") return fail("這筆申請已審核完成，不能撤回");
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_after_hours_exemptions SET status='withdrawn',"
                                            "review_note='申請人撤回' WHERE id=?1 AND status='pending'",
                                            id));
  if (changed == 0) return fail("這筆申請已審核完成，不能撤回");
  // Closes the request's steps with the same outcome, after the row itself has changed; a failure
  // here skips the audit row.
  VEKO_TRY(db::close_request_steps(conn, "ot_exempt", id, "withdrawn", actor, "申請人撤回", false));
  return auth::write_audit(conn, actor, "attendance_ot_exempt_withdraw", fmt::format("id={};user={}", id, user_no),
                           "ok");
}

Result<std::string> cancel_after_hours_exemption(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                                 std::string_view note_text, bool self_approved) {
  // Unlike a rejection, voiding needs no reason: an empty note is replaced by a fixed text in the
  // UPDATE.
  const std::string note(trim_space(note_text));
  if (utf8_chars(note) > 300) return fail("作廢原因最多 300 個字");
  std::int64_t user_no = 0;
  std::string date, status;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,work_date,status FROM attendance_after_hours_exemptions "
                                          "WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("找不到這筆免延長加班申請");
    user_no = st.int64(0);
    date = st.text(1);
    status = st.text(2);
  }
  if (status != "approved") return fail("只有已核准的申請可以作廢，請重新整理");
  // Checked before the UPDATE, so an approved exemption in a closed month stays approved.
  VEKO_TRY(db::ensure_month_open(conn, date));
  // Overwrites reviewer, time and note of the approval with those of the voiding, so the row
  // afterwards shows only who voided it.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_after_hours_exemptions SET status='cancelled',"
                                            "reviewed_by=?2,reviewed_at=datetime('now','+8 hours'),review_note=?3 "
                                            "WHERE id=?1 AND status='approved'",
                                            id, actor, note.empty() ? std::string("考勤人員作廢") : note));
  if (changed == 0) return fail("只有已核准的申請可以作廢，請重新整理");
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_ot_exempt_cancel",
                             fmt::format("id={};user={};date={}", id, user_no, date), "cancelled"));
  // The ordinary case ends here with one audit row. A self-approved voiding adds a second row
  // under the same action, marked self_approved=1, and gets a longer answer that mentions it.
  if (!self_approved) return std::string("已作廢，當天恢復計入延時");
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_ot_exempt_cancel",
                             fmt::format("id={};reviewer={};self_approved=1", id, actor), "cancelled"));
  return std::string("已作廢，當天恢復計入延時（系統管理者處理本人申請，已留存稽核紀錄）");
}

}  // namespace veko::requests
