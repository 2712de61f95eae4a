/*
 * Files a request to add a missed punch to a work date. file_punch_correction checks the dates,
 * time and kind, then whether the minute fits the day's shifts or overtime, then the reason, the
 * person and repeats, and only then inserts the row, starts its approval and writes the audit
 * entry. Times are compared as minutes from midnight of the work date, so a punch on the following
 * day lies at 1440 or more. overtime_spans_of_day puts overtime on that same scale, and
 * segment_count_of_day sets how many corrections of one kind a day can hold.
 */
#include "attendance_requests/corrections.h"

#include <fmt/format.h>

#include <algorithm>

#include "approval_flow_rules/approval_flow_rules.h"
#include "attendance_requests/overtime.h"
#include "attendance_workbench/day_arrangement.h"
#include "attendance_workbench/day_cutoff.h"
#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "clock/hhmm.h"
#include "core/text_units.h"
#include "db/month_lock.h"
#include "db/person_link.h"
#include "db/request_caches.h"

namespace veko::requests {
namespace {

using Span = std::pair<std::int64_t, std::int64_t>;

// Minutes between two spans, 0 when they touch or overlap. For 540-600 and 720-780 it is 720 - 600
// = 120.
std::int64_t gap(const Span& a, const Span& b) {
  return std::max<std::int64_t>({0, b.first - a.second, a.first - b.second});
}

// Allows an hour on either side, both ends included: overtime 1080-1200 accepts 1020 to 1260.
bool near_overtime(const std::vector<Span>& spans, std::int64_t m) {
  return std::ranges::any_of(spans, [&](const Span& s) { return s.first - 60 <= m && m <= s.second + 60; });
}

// Whether minute `m` of the work date may carry a punch of this person.
Result<void> check_punch_fits_day(db::Connection& conn, std::int64_t user_no, const std::string& work_date,
                                  std::int64_t m, bool next_day, const std::string& time) {
  VEKO_TRY_ASSIGN(const auto person, db::person_id_for_user_no(conn, user_no));
  if (!person) {
    VEKO_TRY_ASSIGN(const std::string cutoff, attendance_workbench::load_day_cutoff(conn));
    // A time up to and including the cutoff belongs to the previous work date. With a cutoff of
    // 05:00, a punch at 05:00 is refused on the work date itself and accepted on the next day. The
    // text comparison relies on two-digit hours and minutes.
    if ((!next_day && time <= cutoff) || (next_day && time > cutoff))
      return fail(fmt::format("打卡時間不屬於出勤日 {}；換日規則為 {}（含）以前歸前一日", work_date, cutoff));
    return {};
  }
  VEKO_TRY_ASSIGN(const auto day, attendance_workbench::day_arrangement_for(conn, *person, work_date));
  if (!day || day->arrangement.shifts.empty()) {
    VEKO_TRY_ASSIGN(const auto spans, overtime_spans_of_day(conn, user_no, work_date, std::nullopt));
    // A day without shifts takes any time on the date itself; past midnight only nearby overtime
    // can justify the punch.
    if (m < 1440 || near_overtime(spans, m)) return {};
    return fail("補登時間不在該日或加班的允許打卡範圍內");
  }
  std::optional<Span> window;
  for (const auto& shift : day->arrangement.shifts) {
    // front() and back() below need at least one segment.
    if (shift.segments.empty()) continue;
    // The allowance applies around each segment, and flex extends only the end. A segment 540-720
    // with flex 30 and window 60 accepts 480 to 810.
    for (const auto& seg : shift.segments)
      if (seg.start - shift.window <= m && m <= seg.end + shift.flex + shift.window) return {};
    // Collects the span from the earliest start to the latest end over all shifts, without the
    // punch allowance. It serves only to place overtime on the right side of midnight.
    const Span own{shift.segments.front().start, shift.segments.back().end + shift.flex};
    window = window ? Span{std::min(window->first, own.first), std::max(window->second, own.second)} : own;
  }
  VEKO_TRY_ASSIGN(const auto spans, overtime_spans_of_day(conn, user_no, work_date, window));
  if (near_overtime(spans, m)) return {};
  return fail("補登時間不在該日班次或加班的允許打卡範圍內");
}

// The duplicate and per-day checks against raw punches and earlier corrections.
Result<void> check_not_repeated(db::Connection& conn, const CorrectionFiling& f, const std::string& punch_date,
                                const std::string& time) {
  // Raw punches are looked up by the calendar date of the punch, while corrections are looked up
  // by work date. A raw punch blocks the request whichever kind is asked for.
  VEKO_TRY_ASSIGN(bool raw, conn.query_value<bool>(
                                "SELECT EXISTS(SELECT 1 FROM punches WHERE user_no=?1 AND date=?2 AND time=?3)",
                                f.user_no, punch_date, time));
  if (raw) return fail("這個時間已有原始打卡，不需要補登");
  VEKO_TRY_ASSIGN(bool twin, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_corrections c WHERE "
                                                    "c.status='approved' AND c.user_no=?1 AND c.work_date=?2 AND "
                                                    "c.punch_date=?3 AND c.punch_time=?4 AND c.punch_kind=?5 AND " +
                                                        db::active_person_row_filter("c") + ")",
                                                    f.user_no, f.work_date, punch_date, time, f.kind));
  if (twin) return fail("這筆補登已核准，不能重複申請");
  VEKO_TRY_ASSIGN(const std::int64_t limit, segment_count_of_day(conn, f.user_no, f.work_date));
  VEKO_TRY_ASSIGN(const std::int64_t held,
                  conn.query_value<std::int64_t>("SELECT COUNT(*) FROM attendance_corrections c WHERE c.user_no=?1 AND "
                                                 "c.work_date=?2 AND c.punch_kind=?3 AND c.status IN "
                                                 "('pending','approved') AND " +
                                                     db::active_person_row_filter("c"),
                                                 f.user_no, f.work_date, f.kind));
  // Each segment allows one correction per kind, pending ones included. On a day with two
  // segments, a third "in" is refused.
  if (held >= limit)
    return fail(f.kind == "in" ? "這個出勤日已有待覆核或已核准的上班卡補登" : "這個出勤日已有待覆核或已核准的下班卡補登");
  return {};
}

}  // namespace

// Overtime is stored as clock times without a date, so its place on the minute scale is worked out
// here. Pending requests count like approved ones, and rows with unreadable times are skipped.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> overtime_spans_of_day(
    db::Connection& conn, std::int64_t user_no, std::string_view work_date,
    std::optional<std::pair<std::int64_t, std::int64_t>> shift_window) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT o.start_time,o.end_time FROM attendance_overtime_requests o WHERE "
                                        "o.user_no=?1 AND o.work_date=?2 AND o.status IN ('pending','approved') AND " +
                                        db::active_person_row_filter("o") + " ORDER BY o.id"));
  st.bind_all(user_no, work_date);
  std::vector<Span> spans;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    auto a = overtime_clock_minutes(r.text(0)), b = overtime_clock_minutes(r.text(1));
    if (!a || !b) return;
    // An end at or before the start means the next day: 22:00 to 02:00 becomes 1320-1560.
    Span s{*a, *b + (*b <= *a ? 1440 : 0)};
    // For a shift past midnight, the overtime may belong to the following morning, so the nearer
    // placement wins. With a shift 1320-1800, overtime 360-480 is 840 minutes away, but moved to
    // 1800-1920 it is 0 away. A tie keeps the earlier placement.
    if (shift_window && shift_window->second > 1439) {
      const Span later{s.first + 1440, s.second + 1440};
      if (gap(later, *shift_window) < gap(s, *shift_window)) s = later;
    }
    spans.push_back(s);
  }));
  return spans;
}

Result<std::int64_t> segment_count_of_day(db::Connection& conn, std::int64_t user_no, std::string_view work_date) {
  if (!parse_ymd(work_date)) return fail("日期格式請使用 YYYY-MM-DD");
  VEKO_TRY_ASSIGN(const auto day, attendance_workbench::day_arrangement_for_user_no(conn, user_no, work_date));
  std::int64_t count = 0;
  if (day)
    for (const auto& shift : day->arrangement.shifts) count += static_cast<std::int64_t>(shift.segments.size());
  // A day without shifts or segments still allows one correction of each kind.
  return std::max<std::int64_t>(count, 1);
}

// Opens no transaction itself: if starting the approval or writing the audit entry fails, the row
// has already been inserted, and undoing it is up to the caller.
Result<std::int64_t> file_punch_correction(db::Connection& conn, const CorrectionFiling& f, std::int64_t actor) {
  const std::string punch_date = f.punch_date.empty() ? f.work_date : f.punch_date;
  const auto work = parse_ymd(f.work_date), punch = parse_ymd(punch_date);
  if (!work || !punch) return fail("日期格式請使用 YYYY-MM-DD");
  // The month of the work date decides, even for a punch on the next day: work on 31 January
  // punched on 1 February needs January open.
  VEKO_TRY(db::ensure_month_open(conn, f.work_date));
  const bool next_day = *punch != *work;
  if (next_day) {
    const auto next = date_succ(*work);
    if (!next) return fail("日期超出範圍");
    if (*punch != *next) return fail("補登日期只能是出勤日當天或隔日");
  }
  const auto minute = parse_hhmm_minutes(f.punch_time);
  if (!minute) return fail("時間格式請使用 HH:MM");
  if (f.kind != "in" && f.kind != "out") return fail("請選擇上班卡或下班卡");
  // Rebuilt with two digits each, so 545 gives "09:05"; the cutoff and duplicate checks compare
  // this text.
  const std::string time = fmt::format("{:02}:{:02}", *minute / 60, *minute % 60);
  VEKO_TRY(check_punch_fits_day(conn, f.user_no, f.work_date, *minute + (next_day ? 1440 : 0), next_day, time));
  const std::string reason(trim_space(f.reason));
  if (utf8_chars(reason) < 3 || utf8_chars(reason) > 300) return fail("補登原因請填 3 至 300 個字");
  VEKO_TRY_ASSIGN(bool staff, working_staff_exists(conn, f.user_no));
  if (!staff) return fail("找不到在職人員");
  VEKO_TRY(check_not_repeated(conn, f, punch_date, time));
  auto inserted = conn.execute("INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,"
                               "reason,created_by) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                               f.user_no, f.work_date, punch_date, time, f.kind, reason, actor);
  // Handled by hand rather than with VEKO_TRY so that a constraint failure becomes a readable
  // message; other errors pass through.
  if (!inserted) {
    if (inserted.error().has_code(db::kConstraint)) return fail("相同補登申請已存在");
    return fail(inserted.error());
  }
  // Read at once, because a later insert on this connection would replace the value.
  const std::int64_t id = conn.last_insert_rowid();
  db::invalidate_db_caches(db::connection_path(conn));
  VEKO_TRY(approval::start_request_approval(conn, "correction", id));
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_correction_create",
                             fmt::format("id={};user={};date={}", id, f.user_no, f.work_date), "pending"));
  return id;
}

}  // namespace veko::requests
