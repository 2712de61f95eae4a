#include "web/routes/devices.h"

#include <charconv>

#include "auth/audit.h"
#include "event/holds.h"
#include "server/device_state.h"

namespace veko::web {
namespace {

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

ApiResponse answer(const Result<void>& r, std::string_view done) {
  return json_answer("200 OK", json_message(r.has_value(), r ? done : std::string_view(r.error().message)));
}

// POST /api/queue/isolate?receipt_id=N: the administrator's isolation of one
// refused receipt's event; the action checks the right itself before anything.
ApiResponse isolate(const ApiRequest& r) {
  const QueryMap q = parse_query(r.query);
  auto it = q.find("receipt_id");
  auto id = it == q.end() ? std::nullopt : whole_number(it->second);
  if (!id) return json_answer("200 OK", json_message(false, "缺少或無效的收據編號"));
  const event::AuditWriter audit = [](db::Connection& conn, std::int64_t actor, std::string_view action,
                                      std::string_view target, std::string_view outcome) {
    return auth::write_audit(conn, actor, action, target, outcome);
  };
  auto done = event::resolve_queue_evidence(r.connection, *id, r.session.id, audit);
  if (done) server::notify_devices_changed();
  return answer(done, event::kIsolationDone);
}

// POST /api/queue/resolve with device=K in the query or the form: an administrator gives up the device's open
// removals (never resent) and clears its hold; collection starts a new session.
ApiResponse resolve(const ApiRequest& r) {
  if (r.session.role != "admin") return json_answer("403 Forbidden", json_error("只有管理員可以解除設備的佇列暫停"));
  const QueryMap q = parse_query(r.query);
  auto it = q.find("device");
  const std::string device = it != q.end() && !it->second.empty() ? it->second : request_param(r.body, "device");
  if (device.empty()) return json_answer("200 OK", json_message(false, "缺少設備代碼"));
  auto done = event::resolve_queue_hold(r.connection, device);
  if (done) server::notify_devices_changed();
  return answer(done, "已放棄未核實的移除工作並解除暫停；卡機會在下一輪重新建立佇列工作階段。");
}

}  // namespace

RouteAnswer handle_device_routes(const ApiRequest& request) {
  if (request.method == "POST" && request.path == "/api/queue/isolate") return isolate(request);
  if (request.method == "POST" && request.path == "/api/queue/resolve") return resolve(request);
  return std::nullopt;
}

}  // namespace veko::web
