/*
 * Saves and deletes the exception of a single calendar date. Both operations parse the date first
 * and refuse it unless it lies after `today`, so tomorrow is the earliest date that can be
 * changed. Validation comes before the write, so a refused call leaves the table as it was.
 */
#include "attendance_calendar.h"

#include "clock/datetime_text.h"
#include "core/text_units.h"

namespace veko::attendance_calendar {
namespace {

Result<NaiveDate> iso_date(std::string_view text) {
  auto d = parse_date_with(text, "%Y-%m-%d");
  if (!d) return fail("日期格式不正確（YYYY-MM-DD）");
  return *d;
}

}  // namespace

Result<void> save_calendar_exception(db::Connection& conn, std::string_view date, std::string_view kind,
                                     std::optional<std::int64_t> shift_id, std::string_view name, NaiveDate today) {
  VEKO_TRY_ASSIGN(NaiveDate day, iso_date(date));
  if (day <= today) return fail("已生效或過去的日期不可新增或修改例外，避免改寫考勤歷史；請設定未來日期");
  if (kind != "holiday" && kind != "workday" && kind != "rest" && kind != "shift") return fail("日期類型無效");
  if (kind == "shift" && !shift_id) return fail("指定班別例外時請選擇班別");
  // The shift is checked whenever an id is given, even for another kind, because the id is stored
  // whatever the kind.
  if (shift_id) {
    VEKO_TRY_ASSIGN(auto known, conn.query_value<std::int64_t>(
                                    "SELECT EXISTS(SELECT 1 FROM attendance_wb_versions WHERE id=?1 AND kind='shift' "
                                    "AND archived_at IS NULL)",
                                    *shift_id));
    if (!known) return fail("指定班別不存在");
  }
  const std::string_view trimmed = trim_space(name);
  // Counted in characters after trimming, so 60 Chinese characters pass although they take more
  // than 60 bytes.
  if (utf8_chars(trimmed) > 60) return fail("備註最多 60 個字");
  // Saving a date again replaces its whole exception: going from a shift to a holiday without a
  // shift id also clears the old id.
  VEKO_TRY(conn.execute("INSERT INTO attendance_calendar(date,kind,shift_id,name) VALUES(?1,?2,?3,?4) ON CONFLICT(date) "
                        "DO UPDATE SET kind=excluded.kind,shift_id=excluded.shift_id,name=excluded.name",
                        write_date(day), kind, shift_id, trimmed));
  return {};
}

Result<void> delete_calendar_exception(db::Connection& conn, std::string_view date, NaiveDate today) {
  VEKO_TRY_ASSIGN(NaiveDate day, iso_date(date));
  if (day <= today) return fail("已生效或過去的日期例外不可刪除，避免改寫考勤歷史");
  // The number of deleted rows tells a real deletion from a date that had no exception.
  VEKO_TRY_ASSIGN(int gone, conn.execute("DELETE FROM attendance_calendar WHERE date=?1", write_date(day)));
  if (gone == 0) return fail("找不到這個日期例外");
  return {};
}

}  // namespace veko::attendance_calendar
