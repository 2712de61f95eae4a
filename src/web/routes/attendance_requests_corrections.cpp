// Filing a punch correction: the punch must belong to the work date (its shift
// windows, the person's overtime, or the day cutoff for someone without an
// identity), must not repeat a raw punch or an approved correction, and may
// not outnumber the day's shift segments. A correction never becomes a row of
// punches; the evaluation reads approved ones beside them.
#include <fmt/format.h>

#include <algorithm>

#include "approval_flow_rules/approval_flow_rules.h"
#include "attendance_policy/webhook_queue.h"
#include "attendance_workbench/day_arrangement.h"
#include "attendance_workbench/day_cutoff.h"
#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/person_link.h"
#include "db/people.h"
#include "web/routes/attendance_helpers.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

namespace wb = veko::attendance_workbench;
using Span = wb::Span;

struct CorrectionForm {
  std::int64_t user_no = 0;
  std::string work_date, punch_date, punch_time, kind, reason;
};

std::int64_t distance(const Span& a, const Span& b) {
  return std::max<std::int64_t>({0, b.start - a.end, a.start - b.end});
}

// The earliest first-segment start and the latest last-segment end plus flex.
std::optional<Span> shift_window(const wb::Arrangement& day) {
  std::optional<Span> w;
  for (const auto& s : day.shifts) {
    if (s.segments.empty()) continue;
    const Span own{s.segments.front().start, s.segments.back().end + s.flex};
    w = w ? Span{std::min(w->start, own.start), std::max(w->end, own.end)} : own;
  }
  return w;
}

std::optional<NaiveDate> next_day(NaiveDate d) { return date_plus_days(d, 1); }

// The pending or approved overtime of the person's work date as minutes after
// its midnight; with a window past midnight a span moves a day on when that
// brings it nearer.
Result<std::vector<Span>> overtime_spans_of_day(db::Connection& conn, std::int64_t user_no, std::string_view work_date,
                                                std::optional<Span> window) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT start_time,end_time FROM attendance_overtime_requests o "
                                                    "WHERE o.user_no=?1 AND o.work_date=?2 AND o.status IN "
                                                    "('pending','approved') AND {}",
                                                    db::active_person_row_filter("o"))));
  st.bind_all(user_no, work_date);
  std::vector<Span> spans;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    const auto start = parse_hhmm_minutes(r.text(0)), end = parse_hhmm_minutes(r.text(1));
    if (!start || !end || r.text(0).size() != 5 || r.text(1).size() != 5) return;
    Span s{*start, *end <= *start ? *end + 1440 : *end};
    if (window && window->end > 1439) {
      const Span later{s.start + 1440, s.end + 1440};
      if (distance(later, *window) < distance(s, *window)) s = later;
    }
    spans.push_back(s);
  }));
  return spans;
}

// How many corrections of one kind the day may carry: its shift segments, at least 1.
Result<std::int64_t> segment_count_of_day(db::Connection& conn, std::int64_t user_no, std::string_view work_date) {
  VEKO_TRY(parse_iso_date(work_date));
  VEKO_TRY_ASSIGN(auto day, wb::day_arrangement_for_user_no(conn, user_no, work_date));
  std::int64_t n = 0;
  if (day)
    for (const auto& s : day->arrangement.shifts) n += static_cast<std::int64_t>(s.segments.size());
  return std::max<std::int64_t>(n, 1);
}

Result<void> check_punch_moment(db::Connection& conn, const CorrectionForm& f, std::int64_t minute) {
  VEKO_TRY_ASSIGN(const std::string cutoff, wb::load_day_cutoff(conn));
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, f.user_no));
  if (!person) {
    const bool same_day = f.punch_date == f.work_date;
    if ((same_day && f.punch_time <= cutoff) || (!same_day && f.punch_time > cutoff))
      return fail(fmt::format("打卡時間不屬於出勤日 {}；換日規則為 {}（含）以前歸前一日", f.work_date, cutoff));
    return {};
  }
  VEKO_TRY_ASSIGN(auto day, wb::day_arrangement_for_user_no(conn, f.user_no, f.work_date));
  const bool has_shifts = day && !day->arrangement.shifts.empty();
  VEKO_TRY_ASSIGN(auto overtime, overtime_spans_of_day(conn, f.user_no, f.work_date,
                                                       has_shifts ? shift_window(day->arrangement) : std::nullopt));
  for (const auto& o : overtime)
    if (o.start - 60 <= minute && minute <= o.end + 60) return {};
  if (!has_shifts) {
    if (minute < 1440) return {};
    return fail("補登時間不在該日或加班的允許打卡範圍內");
  }
  for (const auto& s : day->arrangement.shifts)
    for (const auto& seg : s.segments)
      if (seg.start - s.window <= minute && minute <= seg.end + s.flex + s.window) return {};
  return fail("補登時間不在該日班次或加班的允許打卡範圍內");
}

Result<void> check_duplicates(db::Connection& conn, const CorrectionForm& f) {
  VEKO_TRY_ASSIGN(bool raw, conn.query_value<bool>(
                                "SELECT EXISTS(SELECT 1 FROM punches WHERE user_no=?1 AND date=?2 AND time=?3)",
                                f.user_no, f.punch_date, f.punch_time));
  if (raw) return fail("這個時間已有原始打卡，不需要補登");
  const std::string active = db::active_person_row_filter("c");
  VEKO_TRY_ASSIGN(bool twin, conn.query_value<bool>(
                                 fmt::format("SELECT EXISTS(SELECT 1 FROM attendance_corrections c WHERE "
                                             "c.status='approved' AND c.user_no=?1 AND c.work_date=?2 AND "
                                             "c.punch_date=?3 AND c.punch_time=?4 AND c.punch_kind=?5 AND {})",
                                             active),
                                 f.user_no, f.work_date, f.punch_date, f.punch_time, f.kind));
  if (twin) return fail("這筆補登已核准，不能重複申請");
  VEKO_TRY_ASSIGN(auto filed, conn.query_value<std::int64_t>(
                                  fmt::format("SELECT COUNT(*) FROM attendance_corrections c WHERE c.status IN "
                                              "('pending','approved') AND c.user_no=?1 AND c.work_date=?2 AND "
                                              "c.punch_kind=?3 AND {}",
                                              active),
                                  f.user_no, f.work_date, f.kind));
  VEKO_TRY_ASSIGN(auto limit, segment_count_of_day(conn, f.user_no, f.work_date));
  if (filed >= limit)
    return fail(f.kind == "in" ? "這個出勤日已有待覆核或已核准的上班卡補登" : "這個出勤日已有待覆核或已核准的下班卡補登");
  return {};
}

Result<std::int64_t> file_correction(db::Connection& conn, CorrectionForm f, std::int64_t actor) {
  if (f.punch_date.empty()) f.punch_date = f.work_date;
  VEKO_TRY_ASSIGN(auto work, parse_iso_date(f.work_date));
  VEKO_TRY_ASSIGN(auto punch, parse_iso_date(f.punch_date));
  VEKO_TRY(ensure_month_open(conn, f.work_date));
  const auto next = next_day(work);
  if (!next) return fail("日期超出範圍");
  if (punch != work && punch != *next) return fail("補登日期只能是出勤日當天或隔日");
  const auto time = parse_hhmm_minutes(f.punch_time);
  if (!time) return fail("時間格式請使用 HH:MM");
  f.punch_time = fmt::format("{:02}:{:02}", *time / 60, *time % 60);
  if (f.kind != "in" && f.kind != "out") return fail("請選擇上班卡或下班卡");
  VEKO_TRY(check_punch_moment(conn, f, (punch == work ? 0 : 1440) + *time));
  const std::string reason(trim_space(f.reason));
  if (const auto n = utf8_chars(reason); n < 3 || n > 300) return fail("補登原因請填 3 至 300 個字");
  VEKO_TRY_ASSIGN(bool staff, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND "
                                                     "employment_status IN ('active','leave_pending') AND "
                                                     "person_kind='staff')",
                                                     f.user_no));
  if (!staff) return fail("找不到在職人員");
  VEKO_TRY(check_duplicates(conn, f));
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, f.user_no));
  auto inserted = conn.execute("INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,"
                               "reason,created_by,person_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                               f.user_no, f.work_date, f.punch_date, f.punch_time, f.kind, reason, actor, person);
  if (!inserted) {
    if (inserted.error().message.find("UNIQUE") != std::string::npos) return fail("相同補登申請已存在");
    return std::unexpected(inserted.error());
  }
  const std::int64_t id = conn.last_insert_rowid();
  VEKO_TRY(approval::start_request_approval(conn, "correction", id));
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_correction_create",
                             fmt::format("id={};user={};date={}", id, f.user_no, f.work_date), "pending"));
  return id;
}

}  // namespace

ApiResponse correction_create(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const auto user_no = int_param(form, "user_no");
  if (!user_no || *user_no < 0 || *user_no > UINT32_MAX) return error_answer("人員編號無效");
  if (auto own = self_scope_user_no(r.session); own && static_cast<std::int64_t>(*own) != *user_no)
    return error_answer("只能為本人提交補登申請");
  const CorrectionForm f{*user_no,          param(form, "work_date"), param(form, "punch_date"),
                         param(form, "punch_time"), param(form, "kind"), param(form, "reason")};
  auto id = in_immediate(r, [&](db::Connection& c) { return file_correction(c, f, r.session.id); });
  if (!id) return message_answer(false, id.error().message);
  after_request_change(r, "correction", *id);
  attendance_policy::enqueue_request_notification(
      r.database_path, "correction_submit", "新補登打卡申請",
      fmt::format("人員 #{} 申請補登 {}（申請編號 #{}）", *user_no, f.work_date, *id));
  return ok_json(nlohmann::json{{"ok", true}, {"id", *id}, {"msg", "補登申請已送出，等待管理者覆核"}});
}

}  // namespace veko::web::requests
