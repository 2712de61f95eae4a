/*
 * Takes the daily digest from its settings to the webhook. Cheap checks on time, switch, address
 * and last date come first, and only then are yesterday's rows fetched, turned into text by
 * digest_body and handed to the sender. The stored date keeps later passes of the same day from
 * repeating the work.
 */
#include "event/scheduler_digest.h"

#include <fmt/format.h>

#include "db/open.h"
#include "db/settings.h"
#include "event/apply_listing.h"
#include "event/services.h"

namespace veko::event {
namespace {

std::string date_text(NaiveDate d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day());
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

void run_daily_digest(const std::string& db_path, const NaiveDateTime& local_now) {
  if (!digest_time_reached(local_now.time.secs)) return;
  auto conn = db::open_database(db_path);
  if (!conn) return;
  auto on = db::read_setting(*conn, "attendance_notify_daily_digest");
  // An unset switch counts as on; "0" or a failed read ends the step.
  if (!on || (*on && **on == "0")) return;
  auto url = db::read_setting(*conn, "attendance_notify_webhook_url");
  if (!url || !*url) return;
  const std::string address = trim(**url);
  if (address.empty()) return;
  const std::string today = date_text(local_now.date);
  auto last = db::read_setting(*conn, "attendance_notify_digest_last");
  if (!last || (*last && **last == today)) return;
  auto yesterday_date = date_pred(local_now.date);
  if (!yesterday_date) return;
  const std::string yesterday = date_text(*yesterday_date);

  const auto& services = neighbour_services();
  // Without the attendance engine a day has no exception rows.
  auto exceptions = services.day_exception_rows ? services.day_exception_rows(*conn, yesterday)
                                                : Result<std::vector<DigestRow>>{};
  if (!exceptions) {
    // Today's date is not stored on this path, so the next pass tries again.
    if (services.record_notify_error)
      (void)services.record_notify_error(*conn, "每日異常摘要", exceptions.error().message);
    return;
  }
  auto body = digest_body(*exceptions);
  // The date is stored before sending and also when no row is open. A failed post is therefore not
  // repeated that day, and if the date cannot be stored nothing is sent.
  if (!conn->execute(
          "INSERT INTO app_settings(key,value) VALUES('attendance_notify_digest_last',?1) ON "
          "CONFLICT(key) DO UPDATE SET value=excluded.value",
          today))
    return;
  if (!body) return;
  const std::string title = digest_title(yesterday);
  if (services.send_attendance_webhook)
    (void)services.send_attendance_webhook(*conn, address, "attendance_daily_digest", title, *body);
}

}  // namespace veko::event
