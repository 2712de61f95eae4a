/*
 * Takes a leave application from its received fields to stored rows with approval steps, and takes
 * a pending one back. file_leave_request finishes the field, date and balance checks before
 * store_rows inserts the request; attachments, approval steps, the outing link and the audit entry
 * then hang on the new id. Each helper reports a refusal through its Result, which stops the
 * filing at once. withdraw_leave_request starts from the stored status instead and uses
 * ensure_range_open to keep leaves in locked months unchanged.
 */
#include "attendance_requests/leave_filing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "approval_flow_rules/approval_flow_rules.h"
#include "attendance_requests/leave_requests.h"
#include "attendance_requests/leave_validation.h"
#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/month_lock.h"
#include "db/person_link.h"
#include "db/request_steps.h"
#include "leave_types/leave_types.h"

namespace veko::requests {
namespace {

constexpr std::size_t kMaxAttachments = 3;

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

// Accepts exactly 32 characters of 0-9 and a-f; upper-case hex is refused.
bool is_attachment_key(std::string_view key) {
  return key.size() == 32 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Checked {
  leave_types::LeaveType type;
  std::string doc_no, delegate_note, delegate_external, trip_location;
  std::optional<std::int64_t> delegate_person_id;
};

// Accepts the named delegate and puts the person id into out. Needs out.delegate_external to be
// filled already, since an internal and an external delegate exclude each other.
Result<void> check_delegate(db::Connection& conn, const LeaveFiling& f, const leave_types::LeaveType& type,
                            Checked& out) {
  // A missing delegate is no refusal here; leave_request_delegate_check settles that later, when
  // the approval steps are known.
  if (!f.delegate_user_no) return {};
  const std::int64_t d = *f.delegate_user_no;
  if (!out.delegate_external.empty()) return fail("職務代理人與外部職代只能擇一");
  if (d == f.user_no) return fail("職務代理人不能是自己");
  VEKO_TRY_ASSIGN(bool employed, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND "
                                                        "employment_status IN ('active','leave_pending'))",
                                                        d));
  if (!employed) return fail("職務代理人必須是在職員工");
  // In this mode the delegate has to agree personally, so at least one enabled login must be
  // linked to them.
  if (type.delegate_mode == "approve") {
    VEKO_TRY_ASSIGN(bool login, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM auth_account_people p JOIN "
                                                       "auth_accounts a ON a.id=p.account_id WHERE p.user_no=?1 AND "
                                                       "a.enabled=1)",
                                                       d));
    if (!login) return fail("職務代理人還沒有可用的登入帳號，無法登入按同意");
  }
  VEKO_TRY_ASSIGN(out.delegate_person_id, db::person_id_for_user_no(conn, d));
  if (!out.delegate_person_id) return fail("找不到職務代理人的人員身分");
  return {};
}

// Lengths are counted in characters after trimming, so a field of blanks counts as empty and fails
// a required document number.
Result<Checked> check_fields(db::Connection& conn, const LeaveFiling& f) {
  VEKO_TRY_ASSIGN(auto type, leave_types::leave_type_by_code(conn, f.leave_type));
  if (!type) return fail("請假類別無效");
  if (!type->enabled) return fail(fmt::format("「{}」目前沒有開放申請", type->label));
  Checked c{*type, trimmed(f.doc_no), trimmed(f.delegate_note), trimmed(f.delegate_external), "", std::nullopt};
  if (utf8_chars(c.doc_no) > 60) return fail(fmt::format("{}最多 60 個字", type->doc_no_label));
  if (type->doc_no_mode == "required" && c.doc_no.empty())
    return fail(fmt::format("「{}」需要填{}", type->label, type->doc_no_label));
  // Drops a number sent for a type that takes none; a doc_or_attachment rule can then be met by a
  // file alone.
  if (type->doc_no_mode == "off") c.doc_no.clear();
  if (utf8_chars(c.delegate_note) > 300) return fail("交接說明最多 300 個字");
  if (utf8_chars(c.delegate_external) > 40) return fail("外部職代姓名最多 40 個字");
  VEKO_TRY(check_delegate(conn, f, *type, c));
  if (type->category == "official_trip") {
    c.trip_location = trimmed(f.trip_location);
    if (utf8_chars(c.trip_location) > 100) return fail("公出地點最多 100 個字");
  }
  return c;
}

Result<void> store_rows(db::Connection& conn, const LeaveFiling& f, const LeavePreview& p, const Checked& c,
                        const std::string& reason, std::int64_t actor, std::int64_t& id) {
  VEKO_TRY(conn.execute("INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,"
                        "requested_by,duration_kind,part,start_time,end_time) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                        f.user_no, f.start_date, f.end_date, f.leave_type, reason, actor, f.duration_kind, f.part,
                        p.start_time, p.end_time));
  // Read right after the insert: the day rows below are inserts too and would change the last row
  // id.
  id = conn.last_insert_rowid();
  // Each day row repeats user_no and leave_type because the checks on later filings filter day
  // rows by them.
  for (const auto& d : p.days)
    VEKO_TRY(conn.execute("INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units,slot_start,"
                          "slot_end) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                          id, f.user_no, f.leave_type, d.work_date, d.units, std::int64_t{d.slot_start},
                          std::int64_t{d.slot_end}));
  VEKO_TRY(conn.execute("UPDATE attendance_leave_requests SET doc_no=?2,delegate_person_id=?3,delegate_note=?4,"
                        "trip_location=?5,delegate_external=?6 WHERE id=?1",
                        id, c.doc_no, c.delegate_person_id, c.delegate_note, c.trip_location, c.delegate_external));
  return {};
}

// Splits at commas, trims, and drops blanks and repeats while keeping first-seen order: "a, b,,a"
// gives a and b. Dropping repeats matters because the first use of a key deletes its staged row,
// so a second use would be refused.
std::vector<std::string> attachment_keys(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto comma = text.find(',', at);
    const std::string key = trimmed(text.substr(at, comma == std::string_view::npos ? text.npos : comma - at));
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return keys;
}

Result<std::size_t> move_attachments(db::Connection& conn, const LeaveFiling& f, const leave_types::LeaveType& type,
                                     std::int64_t id, std::int64_t actor) {
  const auto keys = attachment_keys(f.attachments);
  if (type.attachment_mode == "off" && !keys.empty())
    return fail(fmt::format("「{}」不需要附件，請移除附件後再送出", type.label));
  if (type.attachment_mode == "required" && keys.empty())
    return fail(fmt::format("「{}」需要附上證明文件", type.label));
  if (keys.size() > kMaxAttachments) return fail(fmt::format("每張假單最多 {} 個附件", kMaxAttachments));
  for (const auto& key : keys) {
    if (!is_attachment_key(key)) return fail("附件編號無效");
    // The copy selects on both key and uploader, so a file staged by another account cannot be
    // attached, and a missing row shows as zero copied rows.
    VEKO_TRY_ASSIGN(int copied, conn.execute("INSERT INTO attendance_leave_attachments(request_id,blob_key,filename,"
                                             "mime_type,size_bytes,sha256,uploaded_by) SELECT ?1,blob_key,filename,"
                                             "mime_type,size_bytes,sha256,?3 FROM attendance_attachment_uploads "
                                             "WHERE blob_key=?2 AND uploaded_by=?3",
                                             id, key, actor));
    if (copied == 0) return fail("附件不是你上傳的，或已超過 24 小時，請重新上傳");
    // Uses up the staged row, so the same upload cannot be attached to a second leave.
    VEKO_TRY(conn.execute("DELETE FROM attendance_attachment_uploads WHERE blob_key=?1", key));
  }
  return keys.size();
}

// Ties the outing to the new leave. An outing whose earlier leave is no longer pending or approved
// can be taken again; one still held by such a leave cannot.
Result<void> link_outing(db::Connection& conn, const LeaveFiling& f, std::int64_t id) {
  std::int64_t outing = 0;
  const std::string_view text = f.outing_id;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), outing);
  // from_chars stops at the first bad character, so "12a" parses as 12 but end falls short of the
  // text; that, overflow and values below 1 are treated as no outing.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || outing < 1) return {};
  VEKO_TRY_ASSIGN(int changed,
                  conn.execute(fmt::format("UPDATE attendance_personal_outings SET leave_request_id=?2 WHERE id=?1 AND "
                                           "user_no=?3 AND status IN ('pending','approved') AND {}\n"
                                           "  AND (leave_request_id IS NULL OR NOT EXISTS(SELECT 1 FROM "
                                           "attendance_leave_requests l WHERE "
                                           "l.id=attendance_personal_outings.leave_request_id AND l.status IN "
                                           "('pending','approved')))",
                                           db::active_person_row_filter("attendance_personal_outings")),
                               outing, id, f.user_no));
  if (changed > 0) return {};
  // Nothing was updated, so this second query just picks the message: already turned into leave,
  // or no matching outing.
  VEKO_TRY_ASSIGN(bool linked, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM attendance_personal_outings o JOIN "
                                   "attendance_leave_requests l ON l.id=o.leave_request_id\n"
                                   "  WHERE o.id=?1 AND o.user_no=?2 AND l.status IN ('pending','approved'))",
                                   outing, f.user_no));
  return fail(linked ? "這筆外出已轉過請假" : "找不到要轉請假的外出紀錄");
}

}  // namespace

Result<FiledLeave> file_leave_request(db::Connection& conn, const LeaveFiling& f, std::int64_t actor) {
  VEKO_TRY_ASSIGN(auto checked, check_fields(conn, f));
  const LeaveInput input{f.user_no, f.start_date, f.end_date, f.leave_type, f.duration_kind, f.part, f.start_time,
                         f.end_time};
  VEKO_TRY_ASSIGN(auto preview, validate_leave_request(conn, input));
  const std::string reason = trimmed(f.reason);
  if (const auto n = utf8_chars(reason); n < 2 || n > 300) return fail("請假原因請填 2 至 300 個字");
  VEKO_TRY(compute_leave_days(conn, f.user_no, f.leave_type, f.duration_kind, preview));
  std::int64_t id = 0;
  VEKO_TRY(store_rows(conn, f, preview, checked, reason, actor, id));
  VEKO_TRY_ASSIGN(auto attached, move_attachments(conn, f, checked.type, id, actor));
  // Tested after the attachments have moved, since their number is known only then; either a
  // document number or one file is enough.
  if (checked.type.proof_rule == "doc_or_attachment" && checked.doc_no.empty() && attached == 0)
    return fail("公文號或證明文件至少需填一項");
  VEKO_TRY(approval::start_request_approval(conn, "leave", id));
  // Runs after the steps are created because a step that assigns a delegate also satisfies it.
  VEKO_TRY(leave_request_delegate_check(conn, id, f.leave_type));
  VEKO_TRY(link_outing(conn, f, id));
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_leave_create",
                             fmt::format("id={};user={};range={}..{};duration={};part={};time={}-{}", id, f.user_no,
                                         f.start_date, f.end_date, f.duration_kind, f.part, preview.start_time,
                                         preview.end_time),
                             "pending"));
  return FiledLeave{id, leave_types::leave_type_label(conn, f.leave_type)};
}

// Walks day by day with both ends included, so 30 January to 2 February makes four checks over two
// months. The first failed check ends the walk with its error.
Result<void> ensure_range_open(db::Connection& conn, std::string_view first, std::string_view last) {
  auto from = parse_ymd(first);
  auto to = parse_ymd(last);
  if (!from || !to) return fail("日期格式請使用 YYYY-MM-DD");
  for (std::optional<NaiveDate> d = from; d && *d <= *to; d = date_succ(*d))
    VEKO_TRY(db::ensure_month_open(conn, write_date(*d)));
  return {};
}

Result<void> withdraw_leave_request(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                    std::optional<std::int64_t> own_user_no) {
  std::int64_t user_no = 0;
  std::string status, start, end;
  {
    // The values are copied out and the statement is destroyed at the end of this block, before
    // the same row is updated.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,status,start_date,end_date FROM attendance_leave_requests "
                                          "WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("找不到這張假單");
    user_no = st.int64(0);
    status = st.text(1);
    start = st.text(2);
    end = st.text(3);
  }
  if (own_user_no && *own_user_no != user_no) return fail("只能撤回自己的假單");
  if (status != "pending") return fail("只有待審中的假單可以撤回；已核准的請申請銷假");
  VEKO_TRY(ensure_range_open(conn, start, end));
  // The WHERE repeats the pending test, so a leave that is no longer pending changes no row and is
  // refused below instead of overwritten. SQLite's 'now' is UTC; the modifier stores UTC+8.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_leave_requests SET status='withdrawn',reviewed_by=?2,"
                                            "reviewed_at=datetime('now','+8 hours'),review_note='申請人撤回' "
                                            "WHERE id=?1 AND status='pending'",
                                            id, actor));
  if (changed == 0) return fail("只有待審中的假單可以撤回；已核准的請申請銷假");
  // Closes the approval steps in the same transaction as the status change, so both commit or roll
  // back as one.
  VEKO_TRY(db::close_request_steps(conn, "leave", id, "withdrawn", actor, "申請人撤回", false));
  return auth::write_audit(conn, actor, "attendance_leave_withdraw", fmt::format("id={};user={}", id, user_no), "ok");
}

}  // namespace veko::requests
