/*
 * Writes one made-up request of the chosen kind, dated kSampleDate, on the caller's connection and
 * returns its row id. Leave has its own helper because it needs one day row per date besides the
 * request, while the other kinds take a single insert with fixed times. No transaction is opened
 * here, so rows written before a failure are left for the caller to undo.
 */
#include "approval_simulate/sample_rows.h"

#include <cmath>

#include "clock/datetime_text.h"

namespace veko::approval_simulate {
namespace {

// Beyond this a sample leave is no rehearsal of anything real.
constexpr std::int64_t kMaxSampleDays = 366;

Result<std::int64_t> insert_leave(db::Connection& conn, const SimulationInput& in, std::int64_t filer) {
  const double days = std::isfinite(in.days) && in.days > 0 ? in.days : 1.0;
  // The count is rounded up so that a part day gets its own row: 2.5 days give 3 dates with units
  // 1, 1 and 0.5. Input that is not finite or not above 0 has already become one day.
  const auto count = static_cast<std::int64_t>(std::ceil(days));
  const auto first = parse_ymd(kSampleDate);
  const auto last = count <= kMaxSampleDays && first ? date_plus_days(*first, count - 1) : std::nullopt;
  if (!last) return fail("日期超出範圍");
  // Without a WHERE the update reaches each leave type, and nothing here sets the old modes back;
  // that is left to the caller.
  VEKO_TRY(conn.execute("UPDATE attendance_leave_types SET quota_mode='unlimited'"));
  VEKO_TRY(conn.execute("INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,"
                        "requested_by) VALUES(?1,?2,?3,?4,'模擬',?5)",
                        in.user_no, kSampleDate, write_date(*last), in.leave_type, filer));
  // Must be read before the loop, because each day insert changes the last row id.
  const std::int64_t id = conn.last_insert_rowid();
  for (std::int64_t i = 0; i < count; ++i) {
    const auto date = date_plus_days(*first, i);
    if (!date) return fail("日期超出範圍");
    VEKO_TRY(conn.execute("INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units,slot_start,"
                          "slot_end) VALUES(?1,?2,?3,?4,?5,0,1440)",
                          id, in.user_no, in.leave_type, write_date(*date),
                          std::min(days - static_cast<double>(i), 1.0)));
  }
  return id;
}

}  // namespace

Result<std::int64_t> insert_sample_request(db::Connection& conn, const SimulationInput& in, std::int64_t filer,
                                           std::int64_t person_id) {
  if (in.kind == "leave") return insert_leave(conn, in, filer);
  if (in.kind == "overtime") {
    VEKO_TRY(conn.execute("INSERT INTO attendance_overtime_requests(user_no,work_date,start_time,end_time,reason,"
                          "requested_by) VALUES(?1,?2,'18:00','19:00','模擬',?3)",
                          in.user_no, kSampleDate, filer));
  } else if (in.kind == "correction") {
    VEKO_TRY(conn.execute("INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,"
                          "reason,created_by) VALUES(?1,?2,?2,'09:00','in','模擬',?3)",
                          in.user_no, kSampleDate, filer));
  } else if (in.kind == "outing") {
    // The times are joined to the date in SQL, giving 2090-01-02 10:00 and 10:30, so the 30
    // minutes must change along with them.
    VEKO_TRY(conn.execute("INSERT INTO attendance_personal_outings(user_no,work_date,out_at,return_at,minutes,reason,"
                          "status,requested_by) VALUES(?1,?2,?2||' 10:00',?2||' 10:30',30,'模擬','pending',?3)",
                          in.user_no, kSampleDate, filer));
  } else if (in.kind == "ot_exempt") {
    VEKO_TRY(conn.execute("INSERT INTO attendance_after_hours_exemptions(person_id,user_no,work_date,quota_minutes,"
                          "reason,status,requested_by) VALUES(?1,?2,?3,40,'模擬','pending',?4)",
                          person_id, in.user_no, kSampleDate, filer));
  } else {
    return fail("申請類型無效");
  }
  return conn.last_insert_rowid();
}

}  // namespace veko::approval_simulate
