/*
 * Reads the time at which one attendance day gives way to the next and derives the current
 * attendance date from it, with the setting read again on each call.
 */
#include "attendance_workbench/day_cutoff.h"

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/settings.h"

namespace veko::attendance_workbench {

Result<std::string> load_day_cutoff(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto value, db::read_setting(conn, "attendance_day_cutoff"));
  if (!value) return std::string("03:59");
  const std::string& v = *value;
  // The shape test demands two digits on each side: "3:59" has four characters and fails here,
  // while "29:00" passes and is left to the parse.
  const bool shaped = v.size() == 5 && v[2] == ':' && std::isdigit(static_cast<unsigned char>(v[0])) &&
                      std::isdigit(static_cast<unsigned char>(v[1])) && std::isdigit(static_cast<unsigned char>(v[3])) &&
                      std::isdigit(static_cast<unsigned char>(v[4]));
  if (!shaped || !parse_time_with(v, "%H:%M")) return fail("考勤換日時間設定無效");
  return v;
}

Result<std::string> attendance_day_now(db::Connection& conn) {
  VEKO_TRY_ASSIGN(DateTime now, now_utc());
  VEKO_TRY_ASSIGN(std::string cutoff, load_day_cutoff(conn));
  return attendance_day_of(to_local(now), cutoff);
}

}  // namespace veko::attendance_workbench
