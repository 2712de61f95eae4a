#include "auth/login_limits.h"

#include "auth/text.h"

namespace veko::auth {

std::string user_principal(std::string_view login_name) {
  return "user:" + ascii_lower(login_name);
}
std::string ip_principal(std::string_view client) {
  return "ip:" + std::string(client);
}

Result<bool> principal_blocked(db::Connection& conn, std::string_view principal, std::int64_t now) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM auth_limits WHERE principal=?1 AND blocked_until>?2)", principal,
      now);
}

Result<void> count_login_failure(db::Connection& conn, std::string_view principal,
                                 std::int64_t now) {
  // Every expression of the update sees the old row: a failure after the window
  // starts a new window with one failure and lifts the block.
  VEKO_TRY(conn.execute(
      "INSERT INTO auth_limits(principal,failures,window_start) VALUES(?1,1,?2) "
      "ON CONFLICT(principal) DO UPDATE SET "
      "failures=CASE WHEN window_start<?2-?3 THEN 1 ELSE failures+1 END,"
      "window_start=CASE WHEN window_start<?2-?3 THEN ?2 ELSE window_start END,"
      "blocked_until=CASE WHEN window_start>=?2-?3 AND failures+1>=?4 THEN ?2+?5 ELSE 0 END",
      principal, now, kLimitWindowSeconds, kLimitFailures, kLimitBlockSeconds));
  return {};
}

Result<void> clear_login_limit(db::Connection& conn, std::string_view principal) {
  VEKO_TRY(conn.execute("DELETE FROM auth_limits WHERE principal=?1", principal));
  return {};
}

}  // namespace veko::auth
