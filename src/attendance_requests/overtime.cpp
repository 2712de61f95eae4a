/*
 * Checks, stores and withdraws overtime requests on the caller's connection. Filing validates the
 * input, tests the group cap with the new minutes added, inserts the row, starts its approval,
 * then reads the figures again with the row included and writes the audit entry. That order
 * matters: the approval needs the new id, and the second reading relies on the row being stored.
 * Overtime and punch-correction withdrawals share one routine that differs by table, kind and
 * label. The functions open no transaction, so undoing the writes made before a late failure is up
 * to the caller's.
 */
#include "attendance_requests/overtime.h"

#include <fmt/format.h>

#include "approval_flow_rules/approval_flow_rules.h"
#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/month_lock.h"
#include "db/person_link.h"
#include "db/request_caches.h"
#include "db/request_steps.h"

namespace veko::requests {
namespace {

// Pads both parts to two digits, so 545 becomes "09:05". The fixed width lets derived_timing
// compare times as text. Hours are not wrapped at a day: 1500 would give "25:00".
std::string clock_text(std::int64_t minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

// Decides between advance and retroactive by comparing local now with the start, both as "date
// HH:MM" text, whose order is time order when the parts are zero-padded. An unreadable clock gives
// "retroactive".
std::string derived_timing(std::string_view work_date, std::string_view start) {
  auto now = now_utc();
  if (!now) return "retroactive";
  const NaiveDateTime local = to_local(*now);
  const std::string now_text =
      fmt::format("{} {:02}:{:02}", write_date(local.date), local.time.hour(), local.time.minute());
  // The comparison is strict: for a start of 18:00 a request filed at 17:59 is "advance", one
  // filed at 18:00 is "retroactive".
  return now_text < fmt::format("{} {}", work_date, start) ? "advance" : "retroactive";
}

// Both times belong to work_date, even when the span runs past midnight and its end falls on the
// next day.
struct DaySpan {
  std::string work_date, start, end;
};

// The spans of the person on the day and both neighbours, with the import's own rows.
Result<std::vector<DaySpan>> neighbour_spans(db::Connection& conn, std::int64_t user_no, const std::string& before,
                                             const std::string& day, const std::string& after,
                                             const std::vector<ValidatedOvertime>& batch) {
  // Rejected rows are left out, so a withdrawn request or a revoked import frees its time for a
  // new one.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT o.work_date,o.start_time,o.end_time FROM attendance_overtime_requests o "
                                        "WHERE o.user_no=?1 AND o.work_date IN (?2,?3,?4) AND o.status IN "
                                        "('pending','approved') AND " +
                                        db::active_person_row_filter("o")));
  st.bind_all(user_no, day, before, after);
  std::vector<DaySpan> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.push_back({r.text(0), r.text(1), r.text(2)}); }));
  // Rows accepted earlier in an import are inserted after the whole file has passed, so the query
  // above cannot find them yet.
  for (const auto& b : batch)
    if (b.user_no == user_no && (b.work_date == day || b.work_date == before || b.work_date == after))
      out.push_back({b.work_date, b.start_time, b.end_time});
  return out;
}

// Puts spans on one axis of minutes where 0 is midnight at the start of `date`. The neighbouring
// days matter because spans may cross midnight: a request for 01:00 to 03:00 is 60 to 180, and a
// row of the day before from 22:00 to 02:00 becomes -120 to 120, so the two overlap.
Result<bool> overlaps_neighbours(db::Connection& conn, std::int64_t user_no, NaiveDate date, std::int64_t start,
                                 std::int64_t end, const std::vector<ValidatedOvertime>& batch) {
  const std::string day = write_date(date);
  // At the edge of the calendar a missing neighbour falls back to the day itself. The IN list then
  // holds that day twice, which returns no row twice.
  const std::string before = write_date(date_pred(date).value_or(date)), after = write_date(date_succ(date).value_or(date));
  VEKO_TRY_ASSIGN(const auto spans, neighbour_spans(conn, user_no, before, day, after, batch));
  for (const auto& s : spans) {
    auto a = overtime_clock_minutes(s.start), b = overtime_clock_minutes(s.end);
    // A stored span with an unreadable time is passed over; it does not fail the new request.
    if (!a || !b) continue;
    // The day itself is tested first, so it gets offset 0 even when a neighbour has fallen back to
    // the same date.
    const std::int64_t offset = s.work_date == day ? 0 : s.work_date == before ? -1440 : 1440;
    const std::int64_t from = *a + offset, to = *b + offset + (*b <= *a ? 1440 : 0);
    // Ends are exclusive: 18:00 to 20:00 and 20:00 to 21:00 only touch, and are accepted together.
    if (from < end && start < to) return true;
  }
  return false;
}

}  // namespace

Result<bool> working_staff_exists(db::Connection& conn, std::int64_t user_no) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND employment_status IN "
                                "('active','leave_pending') AND person_kind='staff')",
                                user_no);
}

// Writes nothing. The order of the checks decides which message the applicant sees when several
// rules are broken. Filing passes an empty batch; the import passes its accepted rows.
Result<ValidatedOvertime> validate_overtime_request(db::Connection& conn, std::int64_t user_no,
                                                    std::string_view work_date, std::string_view start_time,
                                                    std::string_view end_time, std::string_view reason_text,
                                                    std::optional<std::string_view> apply_timing,
                                                    std::optional<std::string_view> pay_type,
                                                    const std::vector<ValidatedOvertime>& batch) {
  const auto date = parse_ymd(work_date);
  if (!date) return fail("日期格式請使用 YYYY-MM-DD");
  // The lock's own error is passed on unchanged, because the import tells a closed month from
  // other failures by its code.
  VEKO_TRY(db::ensure_month_open(conn, work_date));
  const auto start = overtime_clock_minutes(start_time);
  if (!start) return fail("加班開始時間格式無效");
  const auto end = overtime_clock_minutes(end_time);
  if (!end) return fail("加班結束時間格式無效");
  // Without this test the formula below would read 09:00 to 09:00 as 1440 minutes and answer with
  // the 12-hour message.
  if (*start == *end) return fail("加班開始與結束時間不可相同");
  // An end before the start lies on the next day: 22:00 to 02:00 is 120 - 1320 + 1440 = 240
  // minutes.
  const std::int64_t minutes = *end - *start + (*end <= *start ? 1440 : 0);
  // This also catches many swapped times: 18:00 to 17:00 comes out as 1380 minutes. Exactly 720
  // passes.
  if (minutes > 720) return fail("單次加班申請不得超過 12 小時；跨日或誤填請檢查時間");
  const std::string reason(trim_space(reason_text));
  // The length is taken after trimming and in characters, not bytes, so three Chinese characters
  // are enough.
  if (utf8_chars(reason) < 3 || utf8_chars(reason) > 300) return fail("加班原因請填 3 至 300 個字");
  VEKO_TRY_ASSIGN(bool staff, working_staff_exists(conn, user_no));
  if (!staff) return fail("找不到在職人員");
  std::string pay(trim_space(pay_type.value_or("")));
  // An absent class and a blank one both mean "none".
  if (pay.empty()) pay = "none";
  if (pay != "none" && pay != "regular" && pay != "overnight") return fail("加班費類別無效");
  // The times are stored rewritten by clock_text, so "9:00" becomes "09:00". apply_timing starts
  // empty because deriving it needs that padded start: as text, "9:00" would sort after "18:00".
  ValidatedOvertime v{std::string(work_date), clock_text(*start), clock_text(*end), reason, {}, pay, minutes,
                      static_cast<std::uint32_t>(user_no)};
  const std::string timing(trim_space(apply_timing.value_or("")));
  if (timing.empty())
    v.apply_timing = derived_timing(v.work_date, v.start_time);
  else if (timing == "advance" || timing == "retroactive")
    v.apply_timing = timing;
  else
    return fail("事前／事後申請類別無效");
  // The end is passed as start plus length and may exceed 1440: 22:00 to 02:00 goes in as 1320 to
  // 1560.
  VEKO_TRY_ASSIGN(bool overlap, overlaps_neighbours(conn, user_no, *date, *start, *start + minutes, batch));
  if (overlap) return fail("這個出勤日或相鄰出勤日已有加班時段重疊");
  return v;
}

// Repeats none of the input checks, so `row` must come from validate_overtime_request. Clearing
// the caches and starting an approval are also left to the callers.
Result<std::int64_t> insert_overtime_request(db::Connection& conn, const ValidatedOvertime& row, std::int64_t actor,
                                             const std::optional<OvertimeImportTag>& tag) {
  if (!tag) {
    VEKO_TRY(conn.execute("INSERT INTO attendance_overtime_requests(user_no,work_date,start_time,end_time,reason,"
                          "requested_by,apply_timing,pay_type) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                          static_cast<std::int64_t>(row.user_no), row.work_date, row.start_time, row.end_time,
                          row.reason, actor, row.apply_timing, row.pay_type));
  } else {
    // Parameter 6 is bound once and used twice, making the importing account both requester and
    // reviewer. The review time is UTC moved to UTC+8.
    VEKO_TRY(conn.execute("INSERT INTO attendance_overtime_requests(user_no,work_date,start_time,end_time,reason,"
                          "requested_by,apply_timing,pay_type,status,reviewed_by,reviewed_at,review_note,import_batch) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'approved',?6,datetime('now','+8 hours'),?9,?10)",
                          static_cast<std::int64_t>(row.user_no), row.work_date, row.start_time, row.end_time,
                          row.reason, actor, row.apply_timing, row.pay_type, tag->review_note, tag->batch));
  }
  // Must directly follow the insert: another insert on this connection, such as an audit row,
  // could change the value.
  return conn.last_insert_rowid();
}

Result<FiledOvertime> file_overtime_request(db::Connection& conn, const OvertimeFiling& filing, std::int64_t actor) {
  // Keeps "absent" apart from "empty". The views point into `filing`, which outlives the call that
  // uses them.
  auto opt_view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  VEKO_TRY_ASSIGN(const auto v, validate_overtime_request(conn, filing.user_no, filing.work_date, filing.start_time,
                                                          filing.end_time, filing.reason, opt_view(filing.apply_timing),
                                                          opt_view(filing.pay_type), {}));
  VEKO_TRY_ASSIGN(const auto with_new, overtime_cap_for_request(conn, filing.user_no, v.work_date, v.minutes));
  // Reaching the limit exactly is allowed. With a limit of 2760 and 2640 minutes used, 120 more
  // pass and 180 more are refused. A cap that does not block goes on and shows up in the message
  // below.
  if (with_new && with_new->block && with_new->used_minutes - with_new->limit_minutes >= 1)
    return fail(fmt::format("超過加班上限：{}", overtime_quota_text(*with_new)));
  FiledOvertime out;
  VEKO_TRY_ASSIGN(out.id, insert_overtime_request(conn, v, actor, std::nullopt));
  db::invalidate_db_caches(db::connection_path(conn));
  VEKO_TRY(approval::start_request_approval(conn, "overtime", out.id));
  // The extra is 0 because the new pending row is now part of the month's sum; passing its minutes
  // again would count them twice.
  VEKO_TRY_ASSIGN(out.ot_cap, overtime_cap_for_request(conn, filing.user_no, v.work_date, 0));
  OvertimeCapContext ctx;
  // These figures only inform the applicant. If they cannot be read, the filing goes on with zero
  // hours and no warning.
  const auto legal = overtime_legal_limits(ctx, conn, filing.user_no, v.work_date).value_or(LegalOvertimeHours{});
  out.month_hours = hours_2dp(legal.month_hours);
  out.three_month_hours = hours_2dp(legal.three_month_hours);
  out.cap_warning = legal.warning;
  out.msg = legal.warning.empty()
                ? std::string("加班申請已送出，等待管理者覆核")
                : fmt::format("加班申請已送出，等待管理者覆核（注意：{}，當月累計 {:.1f} 小時／近 3 月 {:.1f} 小時）",
                              legal.warning, legal.month_hours, legal.three_month_hours);
  // A blocking cap has already refused the request before the insert, so an excess noted here
  // comes from a cap that only warns.
  if (out.ot_cap && out.ot_cap->used_minutes - out.ot_cap->limit_minutes >= 1)
    out.msg += fmt::format("（{}）", overtime_quota_text(*out.ot_cap));
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_overtime_create",
                             fmt::format("id={};user={};date={}", out.id, filing.user_no, v.work_date), "pending"));
  return out;
}

namespace {

// Overtime and corrections have no withdrawn state: the row is rejected.
Result<void> withdraw_dated_request(db::Connection& conn, std::string_view kind, std::string_view table,
                                    std::string_view label, std::int64_t id, std::int64_t actor,
                                    std::optional<std::int64_t> own_user_no) {
  // The values are copied out of the block so that the read statement is gone before the update
  // runs on the same table.
  std::int64_t user_no = 0;
  std::string status, work_date;
  {
    // The table name is one of our two constants.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT user_no,status,work_date FROM {} WHERE id=?1", table)));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(fmt::format("找不到這張{}", label));
    user_no = st.int64(0);
    status = st.text(1);
    work_date = st.text(2);
  }
  // Without own_user_no no ownership is checked here; a caller acting for the applicant has to
  // pass it.
  if (own_user_no && *own_user_no != user_no) return fail(fmt::format("只能撤回自己的{}", label));
  if (status != "pending") return fail(fmt::format("只有待審中的{}可以撤回", label));
  VEKO_TRY(db::ensure_month_open(conn, work_date));
  // The status is tested again inside the update, so a row that is no longer pending is not
  // overwritten, and the count of changed rows shows it.
  VEKO_TRY_ASSIGN(int changed, conn.execute(fmt::format("UPDATE {} SET status='rejected',reviewed_by=?2,"
                                                        "reviewed_at=datetime('now','+8 hours'),review_note=?3 WHERE "
                                                        "id=?1 AND status='pending'",
                                                        table),
                                            id, actor, "申請人撤回"));
  if (changed == 0) return fail(fmt::format("只有待審中的{}可以撤回", label));
  // Runs after the row itself has changed, so the approval steps stay open when the update matched
  // nothing.
  VEKO_TRY(db::close_request_steps(conn, kind, id, "withdrawn", actor, "申請人撤回", false));
  db::invalidate_db_caches(db::connection_path(conn));
  return auth::write_audit(conn, actor, fmt::format("attendance_{}_withdraw", kind),
                           fmt::format("id={};user={}", id, user_no), "ok");
}

}  // namespace

// The kind selects the approval steps and also forms the audit action, here
// "attendance_overtime_withdraw".
Result<void> withdraw_overtime_request(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                       std::optional<std::int64_t> own_user_no) {
  return withdraw_dated_request(conn, "overtime", "attendance_overtime_requests", "加班申請", id, actor, own_user_no);
}

Result<void> withdraw_punch_correction(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                       std::optional<std::int64_t> own_user_no) {
  return withdraw_dated_request(conn, "correction", "attendance_corrections", "補打卡申請", id, actor, own_user_no);
}

}  // namespace veko::requests
