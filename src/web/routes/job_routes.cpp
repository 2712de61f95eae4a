/*
 * Stops an apply job on request and cancels those of its items that are still queued or paused.
 */
#include "web/routes/job_routes.h"

#include <fmt/format.h>

#include <charconv>

#include "db/open.h"
#include "event/apply_kinds.h"

namespace veko::web {

ApiResponse cancel_job(const ApiRequest& r) {
  const std::string t = request_param(r.body, "id");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size())
    return json_answer("200 OK", json_message(false, "工作編號無效"));
  auto conn = db::open_database(r.database_path);
  if (!conn) return json_answer("200 OK", json_message(false, conn.error().message));
  // Comes after the id and the connection are good, so a refused request stops nothing, and before
  // the update, so the runner is told to stop before the item states change.
  event::request_apply_stop(id);
  auto n = conn->execute(
      "UPDATE apply_items SET state='cancelled',msg='已取消，未傳送',updated_at=datetime('now') "
      "WHERE job_id=?1 AND state IN ('queued','paused')",
      id);
  if (!n) return json_answer("200 OK", json_message(false, n.error().message));
  return json_answer("200 OK", json_message(true, fmt::format("已取消 {} 個尚未送出的項目", *n)));
}

}  // namespace veko::web
