/*
 * Takes back approved leave, either whole or by single dates, through an approval of its own.
 * Filing checks the leave, stores a pending cancellation, copies the approval steps and starts
 * them; if no step waits for anyone, the review runs at once within the same call. The leave
 * itself changes only when a review approves, and a withdrawal or rejection closes the
 * cancellation and leaves it as it was. An empty date list means the whole leave throughout. The
 * functions write several rows and begin no transaction, so undoing a call that fails midway rests
 * with the caller's transaction.
 */
#include "attendance_requests/leave_cancel.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "approval_flow_rules/approval_flow_rules.h"
#include "attendance_requests/leave_filing.h"
#include "auth/audit.h"
#include "clock/date_list.h"
#include "clock/datetime_text.h"
#include "core/json_strict.h"
#include "core/text_units.h"
#include "db/month_lock.h"
#include "db/request_caches.h"
#include "db/request_steps.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"

namespace veko::requests {
namespace {

// Day units are fractional sums, so a value up to this size counts as zero.
constexpr double kUnitEpsilon = 0.0001;

std::string joined(const std::vector<std::string>& dates) {
  std::string out;
  for (const auto& d : dates) out += (out.empty() ? "" : ",") + d;
  return out;
}

// Sorted, distinct dates of a comma list or a JSON array; none for "".
Result<std::vector<std::string>> chosen_dates(std::string_view text) {
  // No dates tells the filing to cancel the whole leave. Besides blank text, "[]" and a lone comma
  // also end up there.
  text = trim_space(text);
  std::vector<std::string> items;
  if (text.starts_with('[')) {
    auto v = parse_json_strict(text);
    if (!v || !v->is_array()) return fail("銷假日期格式無效");
    for (const auto& e : *v) {
      if (!e.is_string()) return fail("銷假日期格式無效");
      items.emplace_back(e.get<std::string>());
    }
  } else {
    // Empty pieces are skipped, so a trailing comma does no harm: for "2025-03-02," the second
    // round starts at the end of the text, finds an empty piece and stops. The loop condition
    // allows at == size for that round.
    for (std::size_t at = 0; at <= text.size();) {
      const auto comma = text.find(',', at);
      const auto piece = trim_space(text.substr(at, comma == text.npos ? text.npos : comma - at));
      if (!piece.empty()) items.emplace_back(piece);
      if (comma == text.npos) break;
      at = comma + 1;
    }
  }
  // The set sorts the dates and drops repeats, so a date given twice is counted once in the units
  // later. One invalid date fails the whole list.
  std::set<std::string> dates;
  for (const auto& item : items) {
    const auto d = trim_space(item);
    if (!parse_ymd(d)) return fail("銷假日期格式無效");
    dates.emplace(d);
  }
  return std::vector<std::string>(dates.begin(), dates.end());
}

struct Leave {
  std::int64_t user_no = 0;
  std::optional<std::int64_t> person_id, delegate_person_id;
  std::string status, duration_kind, start_date, end_date;
  bool external_delegate = false;
  // A delegate may be a person on record or only an external entry; either one keeps the delegate
  // steps of the cancellation.
  bool has_delegate() const { return delegate_person_id || external_delegate; }
};

// An empty optional means no such leave; an error means the query failed.
Result<std::optional<Leave>> read_leave(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,person_id,status,delegate_person_id,duration_kind,start_date,"
                                        "end_date,delegate_external<>'' FROM attendance_leave_requests WHERE id=?1"));
  st.bind_all(id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<Leave>{};
  // The values follow the member order of Leave, not the column order: column 3, the delegate,
  // comes before column 2, the status. Reordering the members breaks this.
  return std::optional<Leave>(Leave{st.int64(0), st.opt_int64(1), st.opt_int64(3), st.text(2), st.text(4),
                                    st.text(5), st.text(6), st.int64(7) != 0});
}

// The dates kept by a partial cancellation of the leave.
Result<std::vector<std::string>> partial_dates(db::Connection& conn, std::int64_t leave_id, const Leave& leave,
                                               const std::vector<std::string>& chosen) {
  // The returned dates are the ones to cancel, not the ones the leave retains. A leave of one day
  // or of part of a day can only be cancelled whole.
  if (leave.duration_kind != "full_day" || leave.start_date == leave.end_date) return fail("部分銷假只適用多日整日假");
  VEKO_TRY_ASSIGN(auto days, leave_days_of_request(conn, leave_id));
  std::vector<std::string> kept;
  double units = 0;
  for (const auto& d : chosen) {
    // The lookup uses the day rows still stored, so a date removed by an earlier partial
    // cancellation is refused here.
    auto it = std::find_if(days.begin(), days.end(), [&](const auto& day) { return day.first == d; });
    if (it == days.end()) return fail(fmt::format("{} 不在此假單剩餘的請假明細中", d));
    // Days that cost nothing are dropped silently while another chosen day counts. For a Friday to
    // Monday leave with units 1, 0, 0, 1, choosing Saturday and Monday returns Monday alone;
    // choosing Saturday alone fails below.
    if (it->second <= kUnitEpsilon) continue;
    kept.push_back(d);
    units += it->second;
  }
  if (kept.empty() || units <= kUnitEpsilon) return fail("所選日期皆為休息日或假日，實際扣 0 天，無須銷假");
  VEKO_TRY(ensure_months_open(conn, kept));
  return kept;
}

// The cancellation's steps: the leave's own rows, or its workflow's when it has none.
Result<void> write_cancellation_steps(db::Connection& conn, std::int64_t id, std::int64_t leave_id, const Leave& leave) {
  // The leave's own step rows take precedence, so a later change to the workflow does not alter
  // who signs the cancellation of a leave that has them. The false in each copied step means the
  // cancellation assigns no delegate.
  VEKO_TRY_ASSIGN(auto rows, db::request_steps(conn, "leave", leave_id));
  std::vector<db::WorkflowStep> source;
  for (const auto& r : rows)
    source.push_back({r.step_no, r.step_name, r.approver_kind, r.approver_ref, false, r.final_if_minutes_le,
                      r.fallback_account_id});
  if (rows.empty()) {
    VEKO_TRY_ASSIGN(auto workflow, db::workflow_for_request(conn, "leave", leave_id));
    VEKO_TRY_ASSIGN(source, db::load_workflow_steps(conn, workflow.id));
    for (auto& s : source)
      if (s.approver_kind == "delegate" && !leave.external_delegate) s.approver_ref.reset();
  }
  std::vector<db::WorkflowStep> steps;
  for (auto& s : source) {
    // A delegate step makes sense only if someone was named to stand in. With a delegate the step
    // stays, and its name gains a suffix saying that the person confirms the cover is no longer
    // needed.
    if (s.approver_kind == "delegate") {
      if (!leave.has_delegate()) continue;
      s.step_name = fmt::format("{}（確認不必代理）", s.step_name);
    }
    steps.push_back(std::move(s));
  }
  // Dropping delegate steps can leave nothing, and a cancellation must not start without a step,
  // so a single manager step takes their place.
  if (steps.empty()) steps.push_back({1, "主管審核", "manager", {}, false, {}, {}});
  // Numbers are given anew from 1 because dropped steps would leave gaps. With delegate, manager
  // and staff steps and no delegate, the manager becomes step 1 and active, and staff becomes step
  // 2 and waiting. Only the active step gets an activation time, in UTC+8.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    VEKO_TRY(conn.execute("INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,"
                          "approver_ref,assigns_delegate,final_if_minutes_le,fallback_account_id,status,activated_at)\n"
                          "  VALUES('leave_cancel',?1,?2,?3,?4,?5,0,?6,?7,?8,CASE WHEN ?8='active' THEN "
                          "datetime('now','+8 hours') END)",
                          id, static_cast<std::int64_t>(i + 1), s.step_name, s.approver_kind, s.approver_ref,
                          s.final_if_minutes_le, s.fallback_account_id, i == 0 ? "active" : "waiting"));
  }
  return {};
}

// The status is read back because filing may already have approved the request. A leave that is
// still approved then means some days remain; a partial cancellation that took the last charged
// day has cancelled the leave and gets the whole-leave message.
Result<std::string> filing_answer(db::Connection& conn, std::int64_t id, bool partial) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT x.status,l.status FROM attendance_leave_cancellations x JOIN "
                                        "attendance_leave_requests l ON l.id=x.leave_request_id WHERE x.id=?1"));
  st.bind_all(id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (row && st.text(0) == "approved")
    return std::string(st.text(1) == "approved"
                           ? "部分銷假已核准（流程關卡都由本人簽核，已取消指定日期，原假單其餘日期維持核准）"
                           : "已銷假（流程關卡都由本人簽核，自動通過）");
  return std::string(partial ? "已送出部分銷假申請，核准前原假單照常計算" : "已送出銷假申請，核准前原假單照常計算");
}

Result<void> cancel_whole_leave(db::Connection& conn, std::int64_t leave_id) {
  // The status condition makes the update its own check: a leave cancelled or changed in the
  // meantime matches no row, and the error stops the caller before it records an approval.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_leave_requests SET status='cancelled' WHERE id=?1 AND "
                                            "status='approved'",
                                            leave_id));
  if (changed == 0) return fail("原假單已不是核准狀態，請重新整理");
  return {};
}

Result<void> remove_dates(db::Connection& conn, std::int64_t leave_id, const std::vector<std::string>& dates) {
  // The months and the leave's status were checked at filing, but approval can come much later, so
  // both are checked again before any day is deleted.
  VEKO_TRY(ensure_months_open(conn, dates));
  VEKO_TRY_ASSIGN(auto status, conn.query_optional<std::string>("SELECT status FROM attendance_leave_requests WHERE id=?1",
                                                                leave_id));
  if (status != std::optional<std::string>("approved")) return fail("原假單已不是核准狀態，請重新整理");
  // Parameter 1 is the leave, so the dates start at 2: two dates give "?2,?3". The only caller
  // passes at least one date.
  std::string marks;
  for (std::size_t i = 0; i < dates.size(); ++i) marks += fmt::format("{}?{}", i ? "," : "", i + 2);
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "DELETE FROM attendance_leave_days WHERE request_id=?1 AND work_date IN ({})", marks)));
  st.bind(1, leave_id);
  for (std::size_t i = 0; i < dates.size(); ++i) st.bind(static_cast<int>(i + 2), dates[i]);
  VEKO_TRY(st.run());
  // What remains may be rest days only. If Friday and Monday are removed from units 1, 0, 0, 1,
  // Saturday and Sunday sum to 0, so their rows go too and the leave is cancelled as a whole.
  VEKO_TRY_ASSIGN(double left, conn.query_value<double>(
                                   "SELECT COALESCE(SUM(units),0.0) FROM attendance_leave_days WHERE request_id=?1",
                                   leave_id));
  if (left > kUnitEpsilon) return {};
  VEKO_TRY(conn.execute("DELETE FROM attendance_leave_days WHERE request_id=?1", leave_id));
  return cancel_whole_leave(conn, leave_id);
}

}  // namespace

// Merges the dates of all approved partial cancellations of the leave, sorted and without repeats.
// A whole cancellation stores "" and adds nothing.
Result<std::vector<std::string>> cancellation_dates_of_leave(db::Connection& conn, std::int64_t leave_id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT cancel_dates FROM attendance_leave_cancellations WHERE "
                                        "leave_request_id=?1 AND status='approved' AND cancel_dates<>''"));
  st.bind_all(leave_id);
  std::set<std::string> dates;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    for (auto& d : parse_date_list(r.text(0))) dates.insert(std::move(d));
  }));
  return std::vector<std::string>(dates.begin(), dates.end());
}

// Includes days with 0 units. Partial cancellations delete rows here, so the result is what the
// leave still holds.
Result<std::vector<std::pair<std::string, double>>> leave_days_of_request(db::Connection& conn, std::int64_t leave_id) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT work_date, units FROM attendance_leave_days WHERE request_id=?1 ORDER BY work_date"));
  st.bind_all(leave_id);
  std::vector<std::pair<std::string, double>> days;
  VEKO_TRY(st.each_row([&](db::Statement& r) { days.emplace_back(r.text(0), r.real(1)); }));
  return days;
}

Result<void> ensure_months_open(db::Connection& conn, const std::vector<std::string>& dates) {
  std::set<std::string> months;
  for (const auto& d : dates) {
    if (d.size() < 7) return fail("日期格式無效");
    // The first seven characters name the month, and each month is checked once: 2025-03-01,
    // 2025-03-09 and 2025-04-02 lead to two checks. An empty list passes.
    if (months.insert(d.substr(0, 7)).second) VEKO_TRY(db::ensure_month_open(conn, d));
  }
  return {};
}

Result<void> ensure_leave_months_open(db::Connection& conn, std::int64_t leave_id) {
  VEKO_TRY_ASSIGN(auto days, leave_days_of_request(conn, leave_id));
  // Only charged days decide, so a rest day in a locked month does not block the cancellation. If
  // no day is charged, the leave's full date range is checked instead.
  std::vector<std::string> charged;
  for (const auto& [date, units] : days)
    if (units > kUnitEpsilon) charged.push_back(date);
  if (!charged.empty()) return ensure_months_open(conn, charged);
  VEKO_TRY_ASSIGN(auto leave, read_leave(conn, leave_id));
  if (!leave) return fail("找不到原假單");
  return ensure_range_open(conn, leave->start_date, leave->end_date);
}

Result<FiledCancellation> request_leave_cancellation(db::Connection& conn, std::int64_t leave_id,
                                                     std::string_view reason_text, std::string_view cancel_dates,
                                                     std::int64_t actor, std::optional<std::int64_t> own_user_no) {
  // The text arguments are checked before the leave is read. The reason is measured in characters
  // after trimming, from 2 to 300.
  VEKO_TRY_ASSIGN(auto chosen, chosen_dates(cancel_dates));
  const std::string reason(trim_space(reason_text));
  if (utf8_chars(reason) > 300) return fail("銷假原因最多 300 個字");
  if (utf8_chars(reason) < 2) return fail("請填寫銷假原因（至少 2 個字）");
  VEKO_TRY_ASSIGN(auto leave, read_leave(conn, leave_id));
  if (!leave) return fail("找不到這張假單");
  // With own_user_no the caller is limited to that person's leave; without it this check is
  // skipped.
  if (own_user_no && *own_user_no != leave->user_no) return fail("只能為自己的假單申請銷假");
  if (leave->status == "pending") return fail("待審中的假單請直接撤回，不必銷假");
  if (leave->status == "cancelled") return fail("這張假單已經銷假");
  if (leave->status != "approved") return fail("只有已核准的假單可以申請銷假");
  const bool partial = !chosen.empty();
  std::vector<std::string> dates;
  if (partial) {
    VEKO_TRY_ASSIGN(dates, partial_dates(conn, leave_id, *leave, chosen));
  } else {
    VEKO_TRY(ensure_leave_months_open(conn, leave_id));
  }
  // One leave can have one pending cancellation at a time. This query answers the usual case, and
  // a UNIQUE error from the insert below gets the same message.
  VEKO_TRY_ASSIGN(bool waiting, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_leave_cancellations "
                                                       "WHERE leave_request_id=?1 AND status='pending')",
                                                       leave_id));
  if (waiting) return fail("這張假單已有一筆銷假申請在審核中");
  // cancel_dates holds a JSON array for a partial cancellation and "" for a whole one. The review
  // relies on that difference to choose what to undo.
  auto inserted = conn.execute("INSERT INTO attendance_leave_cancellations(leave_request_id,person_id,reason,"
                               "requested_by,cancel_dates) VALUES(?1,?2,?3,?4,?5)",
                               leave_id, leave->person_id, reason, actor,
                               partial ? nlohmann::json(dates).dump() : std::string());
  if (!inserted) {
    if (inserted.error().message.find("UNIQUE") != std::string::npos) return fail("這張假單已有一筆銷假申請在審核中");
    return std::unexpected(inserted.error());
  }
  // Must be read before the steps and the audit row are inserted, since each insert on the
  // connection can replace the value.
  const std::int64_t id = conn.last_insert_rowid();
  VEKO_TRY(write_cancellation_steps(conn, id, leave_id, *leave));
  const std::string target = partial ? fmt::format("id={};leave={};user={};dates={}", id, leave_id, leave->user_no,
                                                   joined(dates))
                                     : fmt::format("id={};leave={};user={}", id, leave_id, leave->user_no);
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_leave_cancel_request", target, "ok"));
  // The steps have to exist before they can be advanced. If none waits, the filing account is
  // recorded as reviewer and by_staff is false; the filing's audit row is already written, so it
  // precedes the review's.
  VEKO_TRY_ASSIGN(bool waits, approval::advance_request_steps(conn, "leave_cancel", id));
  if (!waits) VEKO_TRY(review_leave_cancellation(conn, id, "approved", actor, "", false));
  VEKO_TRY_ASSIGN(auto message, filing_answer(conn, id, partial));
  return FiledCancellation{id, std::move(message)};
}

Result<void> withdraw_leave_cancellation(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                         std::optional<std::int64_t> own_user_no) {
  std::string status;
  std::int64_t user_no = 0;
  {
    // The inner block ends the read statement before the updates start, so the two values are
    // copied out.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT x.status,l.user_no FROM attendance_leave_cancellations x JOIN "
                                          "attendance_leave_requests l ON l.id=x.leave_request_id WHERE x.id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("找不到銷假申請");
    status = st.text(0);
    user_no = st.int64(1);
  }
  if (own_user_no && *own_user_no != user_no) return fail("只能撤回自己的銷假申請");
  if (status != "pending") return fail("只有待審中的銷假申請可以撤回");
  // Repeating the pending condition catches a request decided since the read; then no row changes,
  // and the steps and audit stay untouched.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_leave_cancellations SET status='withdrawn',"
                                            "decided_at=datetime('now','+8 hours'),decided_by=?2,"
                                            "review_note='申請人撤回' WHERE id=?1 AND status='pending'",
                                            id, actor));
  if (changed == 0) return fail("只有待審中的銷假申請可以撤回");
  VEKO_TRY(db::close_request_steps(conn, "leave_cancel", id, "withdrawn", actor, "申請人撤回", false));
  return auth::write_audit(conn, actor, "attendance_leave_cancel_withdraw", fmt::format("id={};user={}", id, user_no),
                           "ok");
}

Result<void> review_leave_cancellation(db::Connection& conn, std::int64_t id, std::string_view decision,
                                       std::int64_t reviewer, std::string_view note_text, bool by_staff) {
  if (decision != "approved" && decision != "rejected") return fail("審核結果無效");
  const std::string note(trim_space(note_text));
  if (utf8_chars(note) > 300) return fail("審核備註最多 300 個字");
  // A rejection needs a note of at least 2 characters after trimming; an approval may have none.
  if (decision == "rejected" && utf8_chars(note) < 2) return fail("退回申請請填寫原因");
  std::int64_t leave_id = 0;
  std::vector<std::string> dates;
  {
    // Reading only pending rows means a second review of the same cancellation fails here, before
    // the leave is touched.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT leave_request_id, cancel_dates FROM attendance_leave_cancellations "
                                          "WHERE id=?1 AND status='pending'"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("銷假申請已處理或不存在，請重新整理");
    leave_id = st.int64(0);
    dates = parse_date_list(st.text(1));
  }
  // The leave is changed before the cancellation is marked as decided. If a month is locked or the
  // leave is no longer approved, the error returns first and the cancellation is not recorded as
  // approved. A rejection skips this part.
  if (decision == "approved") {
    if (!dates.empty()) {
      VEKO_TRY(remove_dates(conn, leave_id, dates));
    } else {
      VEKO_TRY(ensure_leave_months_open(conn, leave_id));
      VEKO_TRY(cancel_whole_leave(conn, leave_id));
    }
  }
  VEKO_TRY(conn.execute("UPDATE attendance_leave_cancellations SET status=?2,decided_at=datetime('now','+8 hours'),"
                        "decided_by=?3,review_note=?4 WHERE id=?1 AND status='pending'",
                        id, decision, reviewer, note));
  VEKO_TRY(db::close_request_steps(conn, "leave_cancel", id, decision, reviewer, note, by_staff));
  const std::string target = dates.empty() ? fmt::format("id={};leave={}", id, leave_id)
                                           : fmt::format("id={};leave={};dates={}", id, leave_id, joined(dates));
  VEKO_TRY(auth::write_audit(conn, reviewer, "attendance_leave_cancel_review", target, decision));
  db::invalidate_db_caches(db::connection_path(conn));
  return {};
}

}  // namespace veko::requests
