/*
 * Applies the final approval or rejection to a pending leave, overtime request or punch
 * correction. Each public function checks the id, then the decision and note, then, for an
 * approval only, balances, month locks or duplicates, and writes the new status last. A failed
 * check therefore leaves the status untouched. The write matches only a row that is still pending,
 * which makes it the final guard against deciding a request twice.
 */
#include "attendance_requests/request_reviews.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "attendance_requests/annual_rules.h"
#include "attendance_requests/corrections.h"
#include "attendance_requests/leave_filing.h"
#include "attendance_requests/leave_requests.h"
#include "core/text_units.h"
#include "db/month_lock.h"
#include "db/person_link.h"
#include "db/request_caches.h"

namespace veko::requests {
namespace {

// Decision and note rules shared by the three kinds; returns the trimmed note.
Result<std::string> checked_note(std::string_view decision, std::string_view note_text, std::size_t reject_min,
                                 std::string_view reject_text) {
  if (decision != "approved" && decision != "rejected") return fail("審核結果無效");
  // Trimming comes before counting, so spaces cannot fill the minimum. Lengths are in characters,
  // not bytes: "重複" counts as 2, enough to reject a leave (minimum 2) but not an overtime request
  // or correction (minimum 3). An approval may have an empty note.
  std::string note(trim_space(note_text));
  if (utf8_chars(note) > 300) return fail("審核備註最多 300 個字");
  if (decision == "rejected" && utf8_chars(note) < reject_min) return fail(std::string(reject_text));
  return note;
}

// A table name cannot be bound, so `table` is spliced in and must be a fixed name from the code.
// Testing for 'pending' inside the UPDATE makes check and change one statement: a second decision
// changes 0 rows and gets the error instead of overwriting the first. reviewed_at is UTC plus
// eight hours.
Result<void> set_reviewed(db::Connection& conn, std::string_view table, std::int64_t id, std::string_view decision,
                          std::int64_t reviewer, std::string_view note) {
  VEKO_TRY_ASSIGN(int changed, conn.execute(std::string("UPDATE ") + std::string(table) +
                                                " SET status=?2,reviewed_by=?3,reviewed_at=datetime('now','+8 hours'),"
                                                "review_note=?4 WHERE id=?1 AND status='pending'",
                                            id, decision, reviewer, note));
  if (changed == 0) return fail("申請已處理或不存在，請重新整理");
  db::invalidate_db_caches(db::connection_path(conn));
  return {};
}

Result<std::vector<std::pair<std::string, double>>> charged_days(db::Connection& conn, std::int64_t id) {
  // Dates that cost practically nothing are left out; units are floating-point, hence a small
  // threshold instead of a comparison with zero.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT work_date,units FROM attendance_leave_days WHERE request_id=?1 AND "
                                        "units>0.0001 ORDER BY work_date"));
  st.bind_all(id);
  std::vector<std::pair<std::string, double>> days;
  VEKO_TRY(st.each_row([&](db::Statement& r) { days.emplace_back(r.text(0), r.real(1)); }));
  return days;
}

// The balance checks an approval repeats, leaving this request's own days out.
Result<void> check_leave_balance(db::Connection& conn, std::int64_t id) {
  std::int64_t user_no = 0;
  std::string type;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,leave_type FROM attendance_leave_requests WHERE id=?1 AND "
                                          "status='pending'"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    // A request that is missing or no longer pending passes here; set_reviewed then finds no row
    // to change and returns the error.
    if (!row) return {};
    user_no = st.int64(0);
    type = st.text(1);
  }
  if (type == "comp_off") {
    VEKO_TRY_ASSIGN(auto days, charged_days(conn, id));
    return check_comp_off_request(conn, user_no, id, days);
  }
  if (type == "annual") {
    VEKO_TRY_ASSIGN(auto days, charged_days(conn, id));
    // For annual leave the split into years comes from this call, not from the date text as below,
    // and each year's quota check gets the kind and start month of the same rule.
    VEKO_TRY_ASSIGN(auto span, check_annual_leave_rule_span(conn, user_no, days));
    for (const auto& [year, units] : span.units_by_year)
      VEKO_TRY(check_leave_quota(conn, user_no, year, type, id, units, static_cast<int>(span.rule.kind),
                                 span.rule.start_month));
    return {};
  }
  std::vector<std::pair<int, double>> years;
  {
    // Other types are split by calendar year, the first four characters of work_date. One unit on
    // each of 2024-12-30, 2024-12-31 and 2025-01-02 gives (2024, 2.0) and (2025, 1.0), and each
    // year is checked separately. The final 0 and 1 stand where annual leave passes its rule kind
    // and start month.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT CAST(substr(work_date,1,4) AS INTEGER),COALESCE(SUM(units),0) FROM "
                                          "attendance_leave_days WHERE request_id=?1 GROUP BY substr(work_date,1,4)"));
    st.bind_all(id);
    VEKO_TRY(st.each_row([&](db::Statement& r) { years.emplace_back(static_cast<int>(r.int64(0)), r.real(1)); }));
  }
  for (const auto& [year, units] : years) VEKO_TRY(check_leave_quota(conn, user_no, year, type, id, units, 0, 1));
  return {};
}

Result<void> check_leave_months(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT start_date,end_date FROM attendance_leave_requests WHERE id=?1 AND status='pending'"));
  st.bind_all(id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return {};
  const std::string from = st.text(0), to = st.text(1);
  return ensure_range_open(conn, from, to);
}

}  // namespace

// Balance and months are tested only for an approval, so they cannot block a rejection. The
// reviewer precedes the note here; the other two functions take the note first.
Result<void> review_leave_request(db::Connection& conn, std::int64_t id, std::string_view decision,
                                  std::int64_t reviewer, std::string_view note_text) {
  if (id < 1) return fail("請假申請編號無效");
  VEKO_TRY_ASSIGN(auto note, checked_note(decision, note_text, 2, "退回申請請填寫原因"));
  if (decision == "approved") {
    VEKO_TRY(check_leave_balance(conn, id));
    VEKO_TRY(check_leave_months(conn, id));
  }
  return set_reviewed(conn, "attendance_leave_requests", id, decision, reviewer, note);
}

Result<void> review_overtime_request(db::Connection& conn, std::int64_t id, std::string_view decision,
                                     std::string_view note_text, std::int64_t reviewer) {
  if (id < 1) return fail("加班申請編號無效");
  VEKO_TRY_ASSIGN(auto note, checked_note(decision, note_text, 3, "退回申請請填寫至少 3 個字的原因"));
  if (decision == "approved") {
    // No date means no pending row; the month check is skipped and the update below reports the
    // error.
    VEKO_TRY_ASSIGN(auto date, conn.query_optional<std::string>(
                                   "SELECT work_date FROM attendance_overtime_requests WHERE id=?1 AND status='pending'", id));
    if (date) VEKO_TRY(db::ensure_month_open(conn, *date));
  }
  return set_reviewed(conn, "attendance_overtime_requests", id, decision, reviewer, note);
}

Result<void> review_punch_correction(db::Connection& conn, std::int64_t id, std::string_view decision,
                                     std::string_view note_text, std::int64_t reviewer) {
  if (id < 1) return fail("補登編號無效");
  VEKO_TRY_ASSIGN(auto note, checked_note(decision, note_text, 3, "退回申請請填寫至少 3 個字的原因"));
  if (decision == "approved") {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,work_date,punch_date,punch_time,punch_kind FROM "
                                          "attendance_corrections WHERE id=?1 AND status='pending'"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("申請已處理或不存在，請重新整理");
    const std::int64_t user_no = st.int64(0);
    const std::string work_date = st.text(1), punch_date = st.text(2), punch_time = st.text(3), kind = st.text(4);
    // The lock follows the work date, not the punch date: with work_date 2024-05-31 and punch_date
    // 2024-06-01, it is May that must be open.
    VEKO_TRY(db::ensure_month_open(conn, work_date));
    VEKO_TRY_ASSIGN(bool raw, conn.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM punches WHERE user_no=?1 AND date=?2 AND time=?3)",
                                  user_no, punch_date, punch_time));
    if (raw) return fail("卡機已收到相同時間的原始打卡，請退回這筆重複補登");
    // The count further down does not cover this case: on a day with two segments, an identical
    // second 'in' would still be within the limit.
    VEKO_TRY_ASSIGN(bool twin, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM attendance_corrections c WHERE c.status='approved' AND "
                                   "c.user_no=?1 AND c.work_date=?2 AND c.punch_date=?3 AND c.punch_time=?4 AND "
                                   "c.punch_kind=?5 AND " + db::active_person_row_filter("c") + ")",
                                   user_no, work_date, punch_date, punch_time, kind));
    if (twin) return fail("相同時間的補登已核准，不能重複核准");
    // A day takes as many approved corrections of one kind as it has segments. With 2 segments and
    // 1 approved 'in', another 'in' passes (1 < 2); with 2 approved it is refused. The request
    // under decision is still pending, so it does not count itself.
    VEKO_TRY_ASSIGN(const std::int64_t limit, segment_count_of_day(conn, user_no, work_date));
    VEKO_TRY_ASSIGN(const std::int64_t same_kind,
                    conn.query_value<std::int64_t>("SELECT COUNT(*) FROM attendance_corrections c WHERE "
                                                   "c.status='approved' AND c.user_no=?1 AND c.work_date=?2 AND "
                                                   "c.punch_kind=?3 AND " +
                                                       db::active_person_row_filter("c"),
                                                   user_no, work_date, kind));
    if (same_kind >= limit) return fail("同類型補登已核准，不能重複核准");
  }
  return set_reviewed(conn, "attendance_corrections", id, decision, reviewer, note);
}

}  // namespace veko::requests
