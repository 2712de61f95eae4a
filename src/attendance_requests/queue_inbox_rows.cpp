/*
 * Loads the pending requests of six kinds with one UNION ALL query and turns each result into an
 * InboxRow. Every SELECT must yield the same 27 columns in the same order, because
 * inbox_row_from_sql reads them by position; a kind that lacks a field fills its place with an
 * empty text or NULL. The remaining functions derive the detail text, the search match and the
 * signer context from a loaded row.
 */
#include "attendance_requests/queue_inbox_rows.h"

#include <fmt/format.h>

#include "attendance_requests/leave_list.h"
#include "attendance_requests/leave_requests.h"
#include "attendance_requests/request_lists.h"
#include "clock/date_list.h"
#include "core/text_units.h"
#include "db/person_link.h"
#include "leave_types/leave_types.h"

namespace veko::requests {
namespace {

// Columns 8..13 of the kinds without leave fields.
constexpr std::string_view kNoLeaveFields = "'','','','','',''";

// True as soon as a step of any status exists; deciding_step relies on this to recognise requests
// without steps. Both arguments are pasted into the SQL, so pass only fixed text.
std::string has_steps_sql(std::string_view kind, std::string_view id) {
  return fmt::format("EXISTS(SELECT 1 FROM attendance_request_steps s WHERE s.kind='{}' AND s.request_id={})", kind,
                     id);
}

// One SELECT of a kind without leave fields; `timing_pay` fills the two
// overtime columns.
std::string plain_select(std::string_view kind, std::string_view table, std::string_view label,
                         std::string_view timing_pay) {
  // The work date fills both start and end, making these one-day spans. The timing_pay text must
  // expand to exactly two columns, or all later positions shift.
  return fmt::format(
      "SELECT '{0}',x.id,x.user_no,COALESCE(u.name,''),COALESCE(u.emp_id,''),x.work_date,x.work_date,{2},{3},"
      "NULL,x.stage,NULL,{4},'',x.reason,x.created_at,'','',{5},'','' FROM {1} x LEFT JOIN users u ON "
      "u.user_no=x.user_no WHERE x.status='pending' AND {6}",
      kind, table, label, kNoLeaveFields, has_steps_sql(kind, "x.id"), timing_pay,
      db::active_person_row_filter("x"));
}

// A leave whose type code is no longer in the table falls back to the category 'leave'.
std::string category_sql() {
  return "COALESCE((SELECT lt.category FROM attendance_leave_types lt WHERE lt.code=x.leave_type),'leave')";
}

std::string pending_sql() {
  // Yields a text such as "08:30 上班卡"; any punch kind other than 'in' gets the clock-out wording.
  const std::string correction = plain_select(
      "correction", "attendance_corrections",
      "x.punch_time||' '||CASE x.punch_kind WHEN 'in' THEN '上班卡' ELSE '下班卡' END", "'',''");
  const std::string overtime = plain_select("overtime", "attendance_overtime_requests",
                                            "x.start_time||'–'||x.end_time", "x.apply_timing,x.pay_type");
  // Characters 12 to 16 of a timestamp are its hour and minute: 09:15 to 10:00 with 45 minutes
  // reads "09:15–10:00（45 分）". COALESCE is needed because joining a NULL return time would make
  // the whole text NULL.
  const std::string outing = plain_select(
      "outing", "attendance_personal_outings",
      "substr(x.out_at,12,5)||'–'||COALESCE(substr(x.return_at,12,5),'')||'（'||x.minutes||' 分'||CASE WHEN "
      "x.return_manual=1 THEN '，補登返回' ELSE '' END||'）'",
      "'',''");
  // A quota of zero leaves the detail empty instead of showing 0 minutes.
  const std::string exempt =
      plain_select("ot_exempt", "attendance_after_hours_exemptions",
                   "CASE WHEN x.quota_minutes>0 THEN x.quota_minutes||' 分' ELSE '' END", "'',''");
  const std::string leave = fmt::format(
      "SELECT 'leave',x.id,x.user_no,COALESCE(u.name,''),COALESCE(u.emp_id,''),x.start_date,x.end_date,"
      "x.leave_type,x.duration_kind,x.part,x.start_time,x.end_time,x.delegate_note,COALESCE(x.doc_no,''),"
      "x.delegate_person_id,x.stage,NULL,{0},'',x.reason,x.created_at,x.trip_location,{1},'','',"
      "x.delegate_external,{2} FROM attendance_leave_requests x LEFT JOIN users u ON u.user_no=x.user_no WHERE "
      "x.status='pending' AND {3}",
      has_steps_sql("leave", "x.id"), category_sql(), delegate_position_sql("'leave'", "x.id"),
      db::active_person_row_filter("x"));
  // The id, reason and dates to cancel come from the cancellation, while the person and span come
  // from its leave. The stage is the lowest active step, or 1 if none is active. Only the status
  // of the cancellation is tested, not that of the leave.
  const std::string cancel = fmt::format(
      "SELECT 'leave_cancel',k.id,x.user_no,COALESCE(u.name,''),COALESCE(u.emp_id,''),x.start_date,x.end_date,"
      "x.leave_type,x.duration_kind,x.part,x.start_time,x.end_time,x.delegate_note,'',x.delegate_person_id,"
      "COALESCE((SELECT s.step_no FROM attendance_request_steps s WHERE s.kind='leave_cancel' AND "
      "s.request_id=k.id AND s.status='active' ORDER BY s.step_no LIMIT 1),1),k.leave_request_id,{0},"
      "k.cancel_dates,k.reason,k.created_at,x.trip_location,{1},'','',x.delegate_external,{2} FROM "
      "attendance_leave_cancellations k JOIN attendance_leave_requests x ON x.id=k.leave_request_id LEFT JOIN "
      "users u ON u.user_no=x.user_no WHERE k.status='pending' AND {3}",
      has_steps_sql("leave_cancel", "k.id"), category_sql(), delegate_position_sql("'leave_cancel'", "k.id"),
      db::active_person_row_filter("x"));
  // The union sets no order; build_request_queue sorts the rows itself.
  return fmt::format("{} UNION ALL {} UNION ALL {} UNION ALL {} UNION ALL {} UNION ALL {}", correction, overtime,
                     outing, exempt, leave, cancel);
}

}  // namespace

// The positions mirror the SELECT lists above, so a column added or moved there must be matched
// here. The optional reads keep NULL apart from zero or empty text for the deputy, the cancelled
// leave and the creation time.
InboxRow inbox_row_from_sql(const db::Statement& r) {
  InboxRow row;
  row.kind = r.text(0);
  row.id = r.int64(1);
  row.user_no = static_cast<std::uint32_t>(r.int64(2));
  row.name = r.text(3);
  row.emp_id = r.text(4);
  row.start_date = r.text(5);
  row.end_date = r.text(6);
  row.label = r.text(7);
  row.duration_kind = r.text(8);
  row.part = r.text(9);
  row.start_time = r.text(10);
  row.end_time = r.text(11);
  row.delegate_note = r.text(12);
  row.doc_no = r.text(13);
  row.delegate_person_id = r.opt_int64(14);
  row.stage = r.int64(15);
  row.leave_request_id = r.opt_int64(16);
  row.has_steps = r.int64(17) != 0;
  row.cancel_dates = parse_date_list(r.text(18));
  row.reason = r.text(19);
  row.created_at = r.opt_text(20);
  row.trip_location = r.text(21);
  row.category = r.text(22);
  row.apply_timing = r.text(23);
  row.pay_type = r.text(24);
  row.delegate_external = r.text(25);
  row.delegate_confirm_pos = r.text(26);
  return row;
}

Result<std::vector<InboxRow>> load_pending_requests(db::Connection& conn) {
  // Built on the first call and reused for the life of the process, so the text must not depend on
  // anything that changes between calls.
  static const std::string sql = pending_sql();
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  std::vector<InboxRow> rows;
  VEKO_TRY(st.each_row([&](db::Statement& r) { rows.push_back(inbox_row_from_sql(r)); }));
  return rows;
}

Result<LeaveLabels> leave_label_map(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT code,label FROM attendance_leave_types"));
  LeaveLabels labels;
  VEKO_TRY(st.each_row([&](db::Statement& r) { labels.emplace(r.text(0), r.text(1)); }));
  return labels;
}

// For kinds without leave fields the query has already composed the text in label. For leave kinds
// label is a type code, looked up in the table's labels first and among the built-in ones if
// absent.
std::string row_detail_text(const InboxRow& row, const LeaveLabels& labels) {
  if (!row.leave_kind()) return row.label;
  auto it = labels.find(row.label);
  const std::string label = it != labels.end() ? it->second : leave_types::builtin_leave_label(row.label);
  return format_leave_span_label(label, row.duration_kind, row.part, row.start_time, row.end_time);
}

// The search text must already be lower-case; an empty one matches everything. Any part of the
// user number is enough, so "12" finds 4123.
bool matches_search(std::string_view name, std::string_view emp_id, std::uint32_t user_no, std::string_view q) {
  return q.empty() || ascii_lower(name).find(q) != std::string::npos ||
         ascii_lower(emp_id).find(q) != std::string::npos || std::to_string(user_no).find(q) != std::string::npos;
}

// Carries over only what step_signers is given to work with: the kind and id of the request, the
// applicant and the deputy.
RequestContext row_context(const InboxRow& row) {
  RequestContext c;
  c.kind = row.kind;
  c.request_id = row.id;
  c.user_no = row.user_no;
  c.delegate_person_id = row.delegate_person_id;
  return c;
}

// Removes each account linked to the applicant's user number, however many there are. Accounts
// unknown to the graph stay in, as nothing ties them to the applicant.
std::vector<std::int64_t> without_applicant(const ApproverGraph& g, std::vector<std::int64_t> accounts,
                                            std::int64_t user_no) {
  std::erase_if(accounts, [&](std::int64_t a) {
    auto it = g.accounts.find(a);
    return it != g.accounts.end() && it->second.user_no == user_no;
  });
  return accounts;
}

}  // namespace veko::requests
