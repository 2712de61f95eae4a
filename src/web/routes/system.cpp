/*
 * Dispatches the system requests through one table and builds the companion's answers from the
 * database. The dispatcher finds the row whose method and path both match, applies that row's
 * permission rule and only then calls the handler. The status text combines controller link
 * counts, paused work, open to-dos, a hardware code and the program version. Whether a restart
 * must wait is answered by counting unfinished device work in several tables.
 */
#include "web/routes/system.h"

#include <fmt/format.h>

#include <algorithm>

#include "clock/clock.h"
#include "clock/datetime.h"
#include "todos/collect.h"
#include "todos/todo_list.h"
#include "web/http/text.h"
#include "web/http/version.h"
#include "web/routes/backup_routes.h"
#include "web/routes/dispatch.h"
#include "web/routes/legacy_routes.h"
#include "web/routes/overview.h"

namespace veko::web {

namespace {

// Who may use a route: the word "system", both "people" and "roveva", or a rule
// the route applies itself.
enum class Need { system, people_and_access, own_rule };

// One row of the dispatch table. An own_rule route passes the permission check for every session,
// so any restriction has to be applied inside its handler.
struct SystemRoute {
  std::string_view method;
  std::string_view path;
  Need need;
  ApiResponse (*handle)(const ApiRequest&);
};

constexpr SystemRoute kSystemRoutes[] = {
    {"GET", "/api/overview", Need::own_rule, overview_route},
    {"POST", "/api/todos/dismiss", Need::own_rule, todo_dismiss_route},
    {"POST", "/api/todos/snooze", Need::own_rule, todo_snooze_route},
    {"POST", "/api/todos/unsnooze", Need::own_rule, todo_unsnooze_route},
    {"GET", "/api/legacy/backups", Need::system, list_restore_points_route},
    {"POST", "/api/legacy/backups/create", Need::system, create_restore_point_route},
    {"POST", "/api/legacy/backups/restore", Need::system, restore_point_route},
    {"POST", "/api/legacy/backups/confirm-collection", Need::system, confirm_collection_route},
    {"POST", "/api/legacy/backups/reset", Need::system, reset_installation_route},
    {"POST", "/api/legacy/folder/preview", Need::people_and_access, legacy_folder_preview_route},
    {"POST", "/api/legacy/folder/apply", Need::people_and_access, legacy_folder_apply_route},
    {"POST", "/api/legacy/install/preview", Need::people_and_access, legacy_install_preview_route},
    {"POST", "/api/legacy/install/apply", Need::people_and_access, legacy_install_apply_route},
};

bool holds(const auth::Session& s, std::string_view word) {
  return std::find(s.permissions.begin(), s.permissions.end(), word) != s.permissions.end();
}

// The people_and_access rule needs both words, so holding "system" alone does not open those
// routes.
bool permitted(Need need, const auth::Session& s) {
  switch (need) {
    case Need::system: return holds(s, "system");
    case Need::people_and_access: return holds(s, "people") && holds(s, "roveva");
    case Need::own_rule: return true;
  }
  return false;
}

}  // namespace

RouteAnswer dispatch_system_routes(const ApiRequest& r) {
  for (const auto& route : kSystemRoutes) {
    // Both method and path must match, so a known path with another method ends in nullopt rather
    // than in the forbidden answer.
    if (route.method != r.method || route.path != r.path) continue;
    if (!permitted(route.need, r.session)) return json_forbidden("需要管理者權限");
    return route.handle(r);
  }
  return std::nullopt;
}

namespace {

// A link counts as healthy on a response in the last 90 seconds: the collector's,
// or for a held controller the read-only probe's.
constexpr std::string_view kControllerCounts =
    "SELECT COALESCE(SUM(healthy),0),COALESCE(SUM(1-healthy),0),COALESCE(SUM(held),0) FROM ("
    "SELECT q.device IS NOT NULL AS held,"
    "COALESCE((h.state='response' AND CAST(strftime('%s',h.checked_at) AS INTEGER)>=?1-90) OR (q.device IS NOT "
    "NULL AND p.state='response' AND CAST(strftime('%s',p.checked_at) AS INTEGER)>=?1-90),0) AS healthy "
    "FROM configured_devices d "
    "LEFT JOIN event_transport_health h ON h.source_device=d.device_key "
    "LEFT JOIN device_probe_health p ON p.device_key=d.device_key "
    "LEFT JOIN queue_holds q ON q.device=d.device_key WHERE d.retired_at IS NULL)";

// Device work a restart would cut short, first match wins.
Result<std::optional<std::string>> device_work_busy(db::Connection& conn) {
  // The order decides which reason is given when several kinds of work are open. A failing query
  // returns its error instead of being taken as idle.
  constexpr std::pair<std::string_view, std::string_view> checks[] = {
      {"SELECT COUNT(*) FROM queue_advances WHERE state NOT IN ('confirmed','abandoned')", "有未完成的事件佇列移除工作"},
      {"SELECT COUNT(*) FROM device_upload_attempts WHERE state='pending'", "有卡機寫入結果尚未完成讀回核對"},
      {"SELECT COUNT(*) FROM device_scans WHERE state='reading'", "背景卡機資料下載正在進行"},
      {"SELECT COUNT(*) FROM apply_items WHERE state='running'", "有人員資料正在寫入卡機"},
      {"SELECT COUNT(*) FROM fingerprint_job_items WHERE state='running'", "有指紋資料正在寫入卡機"},
  };
  for (const auto& [sql, text] : checks) {
    VEKO_TRY_ASSIGN(std::int64_t n, conn.query_value<std::int64_t>(sql));
    if (n > 0) return std::optional<std::string>(std::string(text));
  }
  return std::optional<std::string>{};
}

// The companion's count of open to-dos in its fixed view; 0 when the list fails.
std::size_t companion_todo_count(db::Connection& conn) {
  ensure_todo_sources();
  todos::CollectedTodos collected = todos::collect_todos(conn, todos::companion_scope());
  auto now = now_utc();
  if (!now) return 0;
  // Failed sources do not stop the count; the list is only told whether the collection was
  // complete. Moving items leaves failures untouched, so the order in which the arguments are
  // evaluated does not matter.
  auto list = todos::build_todo_list(conn, true, true, std::move(collected.items), collected.failures.empty(),
                                     now->utc, false);
  return list ? list->active.size() : 0;
}

}  // namespace

// The update count has no source yet and stays null.
Result<std::string> tray_status(db::Connection& conn) {
  std::int64_t online = 0, offline = 0, held = 0;
  {
    // The query yields one row even without controllers, because COALESCE turns the null sums into
    // 0. With now at 1000, a response checked at 910 still counts as healthy and one at 909 does
    // not. A controller without any health record counts as offline. A held controller is counted
    // in held and also in either online or offline.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(kControllerCounts));
    st.bind(1, clock().now_unix_seconds());
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row) online = st.int64(0), offline = st.int64(1), held = st.int64(2);
  }
  // Adds paused apply items, paused fingerprint items and all queue holds, so 2, 1 and 1 give 4.
  // The holds are counted here without looking at configured_devices, so they can differ from the
  // held figure above, which skips retired controllers.
  VEKO_TRY_ASSIGN(std::int64_t paused,
                  conn.query_value<std::int64_t>("SELECT (SELECT COUNT(*) FROM apply_items WHERE state='paused')+"
                                                 "(SELECT COUNT(*) FROM fingerprint_job_items WHERE state='paused')+"
                                                 "(SELECT COUNT(*) FROM queue_holds)"));
  // Doubled braces are fmt escapes for literal ones. The hardware code and version have no quotes
  // in the template because json_string supplies them.
  return fmt::format(
      "{{\"counts\":{{\"held\":{},\"offline\":{},\"online\":{},\"paused\":{},\"todos\":{}}},\"hw_code\":{},"
      "\"service_state\":\"running\",\"share\":{{\"reason\":\"\",\"url\":\"\"}},\"update\":null,\"version\":{}}}",
      held, offline, online, paused, companion_todo_count(conn), json_string(host_hw_code()),
      json_string(kProgramVersion));
}

Result<std::optional<std::string>> check_update_not_running(db::Connection& conn) {
  return device_work_busy(conn);
}

Result<std::string> prepare_close(db::Connection&) {
  return fail("關閉前備份尚未提供", "not_available");
}

}  // namespace veko::web
