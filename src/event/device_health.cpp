/*
 * Keeps the latest probe result and the latest clock reading of a device, one row each, with a new
 * save overwriting the previous one.
 */
#include "event/device_health.h"

namespace veko::event {

Result<void> save_probe_health(db::Connection& conn, std::string_view key, bool responded,
                               std::string_view detail) {
  VEKO_TRY(conn.execute(
      "INSERT INTO device_probe_health(device_key,state,detail) VALUES(?1,?2,?3)\n"
      "ON CONFLICT(device_key) DO UPDATE SET state=?2,detail=?3,"
      "checked_at=strftime('%Y-%m-%d %H:%M:%f','now')",
      key, responded ? "response" : "transport_error", detail));
  return {};
}

// The update replaces drift and time together with read_at, so an old drift does not stay beside a
// newer time.
Result<void> save_device_clock(db::Connection& conn, std::string_view key,
                               std::optional<std::int64_t> drift, std::optional<std::string> time) {
  VEKO_TRY(conn.execute(
      "INSERT INTO device_clock(device_key,drift,device_time) VALUES(?1,?2,?3) "
      "ON CONFLICT(device_key) DO UPDATE SET drift=?2,device_time=?3,read_at=datetime('now')",
      key, drift, time));
  return {};
}

}  // namespace veko::event
