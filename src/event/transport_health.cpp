/*
 * Turns the outcome of one exchange into writes on up to four tables within a single transaction:
 * current state with failure streak, last failure text, link log and ten-minute counters. The log
 * step reads the streak that the upsert has just stored, and the counters need the log step's
 * answer, so the order inside `record_transport_health` is fixed. Device pages are told after the
 * commit, and only if the stored state differs.
 */
#include "event/transport_health.h"

#include <optional>
#include <string>

#include "server/device_state.h"

namespace veko::event {
namespace {

// Cuts the UTC minute text to 15 characters and appends a 0: '2026-03-04 10:37' becomes
// '2026-03-04 10:30', so 10:30 to 10:39 share one bucket.
#define VEKO_POLL_BUCKET "substr(strftime('%Y-%m-%d %H:%M','now'),1,15)||'0'"

Result<std::optional<std::string>> health_state(db::Connection& conn, std::string_view key) {
  return conn.query_optional<std::string>(
      "SELECT state FROM event_transport_health WHERE source_device=?1", key);
}

// In the conflict branch `failures` is still the old value, so `failures+1` is the new streak.
// After a response, failures one and two keep 'response' and the third (2+1>=3) gives
// 'transport_error'. A device that has never answered has no `last_response_at` and is in error
// from its first failure.
Result<void> upsert_health(db::Connection& conn, std::string_view key, bool answered) {
  VEKO_TRY(conn.execute(
      "INSERT INTO event_transport_health(source_device,state,failures,last_response_at) "
      "VALUES(?1,?2,?3,CASE WHEN ?3=0 THEN datetime('now') ELSE NULL END)\n"
      "ON CONFLICT(source_device) DO UPDATE SET\n"
      "state=CASE WHEN ?3=0 THEN 'response' WHEN failures+1>=?4 OR last_response_at IS NULL "
      "THEN 'transport_error' ELSE state END,\n"
      "failures=CASE WHEN ?3=0 THEN 0 ELSE failures+?3 END,checked_at=datetime('now'),"
      "last_response_at=CASE WHEN ?3=0 THEN datetime('now') ELSE last_response_at END",
      key, answered ? "response" : "transport_error", answered ? 0 : 1, kOfflineThreshold));
  return {};
}

// Appends to the link log; true when an 'offline' row was written.
Result<bool> log_link_change(db::Connection& conn, std::string_view key, bool answered) {
  VEKO_TRY_ASSIGN(auto last, conn.query_optional<std::string>(
                                 "SELECT state FROM device_link_log WHERE source_device=?1 "
                                 "ORDER BY id DESC LIMIT 1",
                                 key));
  VEKO_TRY_ASSIGN(auto failures, conn.query_value<std::int64_t>(
                                     "SELECT failures FROM event_transport_health WHERE source_device=?1",
                                     key));
  const bool was_offline = last && *last == "offline";
  const char* log_state = nullptr;
  if (answered && was_offline) log_state = "online";
  // Equality makes the row appear at the moment the streak reaches 3, not again at 4 or 5. It
  // relies on `upsert_health` having counted this failure already.
  if (!answered && failures == kOfflineThreshold && !was_offline) log_state = "offline";
  if (!log_state) return false;
  VEKO_TRY(conn.execute("INSERT INTO device_link_log(source_device,state) VALUES(?1,?2)", key,
                        log_state));
  return !answered;
}

// `drops` counts each unanswered poll, while `fail` counts the moments a device went off-line:
// three failures in a row after a response add 3 to `drops` and 1 to `fail`.
Result<void> count_poll(db::Connection& conn, std::string_view key, bool answered, bool went_offline) {
  const int ok = answered ? 1 : 0, fail = went_offline ? 1 : 0, drops = answered ? 0 : 1;
  VEKO_TRY_ASSIGN(int changed,
                  conn.execute("UPDATE device_poll_stats SET ok=ok+?2,fail=fail+?3,drops=drops+?4 "
                               "WHERE source_device=?1 AND bucket=" VEKO_POLL_BUCKET,
                               key, ok, fail, drops));
  if (changed > 0) return {};
  VEKO_TRY(conn.execute("INSERT INTO device_poll_stats(source_device,bucket,ok,fail,drops) "
                        "VALUES(?1," VEKO_POLL_BUCKET ",?2,?3,?4)",
                        key, ok, fail, drops));
  // Reached only when a new bucket was opened, so old rows are pruned at most once per device and
  // bucket instead of on every poll.
  VEKO_TRY(conn.execute(
      "DELETE FROM device_poll_stats WHERE source_device=?1 AND bucket<datetime('now',?2)", key,
      "-30 days"));
  return {};
}

}  // namespace

Result<void> record_transport_health(db::Connection& conn, std::string_view key, bool answered,
                                     std::string_view detail) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto before, health_state(conn, key));
  VEKO_TRY(upsert_health(conn, key, answered));
  VEKO_TRY(conn.execute("INSERT INTO event_transport_detail(source_device,detail) VALUES(?1,?2)\n"
                        "ON CONFLICT(source_device) DO UPDATE SET detail=?2,checked_at=datetime('now')",
                        key, answered ? std::string() : std::string(detail)));
  VEKO_TRY_ASSIGN(auto after, health_state(conn, key));
  VEKO_TRY_ASSIGN(bool went_offline, log_link_change(conn, key, answered));
  VEKO_TRY(count_poll(conn, key, answered, went_offline));
  VEKO_TRY(tx.commit());
  // A device without an earlier row has an empty `before`, so its first record notifies too.
  // Waiting for the commit means a failed record announces nothing.
  if (before != after) server::notify_devices_changed();
  return {};
}

Result<void> transport_failure_text(db::Connection& conn, std::string_view key, bool answered) {
  return record_transport_health(conn, key, answered,
                                 answered ? std::string_view{} : kGenericTransportFailure);
}

}  // namespace veko::event
