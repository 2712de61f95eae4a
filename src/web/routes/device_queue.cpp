/*
 * Answers the collection requests by looking up method and path in one constant table of
 * functions. Reports are read through the request's connection, while saving the intervals and
 * releasing a hold open their own connection and do their work in one immediate transaction
 * together with the audit row. Releasing and isolating a held controller both signal a device
 * change, and do so only after their database work succeeded. Most input passes through a strict
 * number parser, so malformed text is told apart from a valid value before anything is changed.
 */
#include "web/routes/device_queue.h"

#include <fmt/format.h>

#include <charconv>
#include <span>

#include "auth/audit.h"
#include "db/open.h"
#include "db/settings.h"
#include "event/collection_status.h"
#include "event/holds.h"
#include "event/poll_settings.h"
#include "server/device_state.h"

namespace veko::web {
namespace {

bool holds_permission(const auth::Session& s, std::string_view permission) {
  return std::find(s.permissions.begin(), s.permissions.end(), permission) != s.permissions.end();
}

// Gives a value only if the whole text is a number that fits T. Empty text, "2000ms", a leading
// space and an overflow all give nothing, and so does "-1" for an unsigned T.
template <class T>
std::optional<T> decimal(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

// A form field of the body, else of the query; absent reads as nothing.
std::optional<std::string> form_field(const ApiRequest& r, std::string_view name) {
  // The body is searched first, and the first source that holds the name wins even if its value is
  // empty.
  for (std::string_view source : {r.body, r.query}) {
    QueryMap q = parse_query(source);
    if (auto it = q.find(name); it != q.end()) return it->second;
  }
  return std::nullopt;
}

// ---- collection settings ----

ApiResponse get_collection_settings(const ApiRequest& r) {
  // The lambda is called at once. It gives the TRY macros a function returning Result to leave
  // early from, so a failed read ends up in `body` as an error.
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto idle, event::read_event_idle_poll_ms(r.connection));
    VEKO_TRY_ASSIGN(auto branch, event::read_branch_event_idle_poll_ms(r.connection));
    VEKO_TRY_ASSIGN(bool branches,
                    r.connection.query_value<bool>("SELECT EXISTS(SELECT 1 FROM branches)"));
    return fmt::format(R"({{"ok":true,"idle_poll_ms":{},"branch_idle_poll_ms":{},"has_branches":{}}})",
                       idle.count(), branch.count(), branches);
  }();
  return db_error_response(body);
}

// Both limits are included: 500 and 30000 are stored, 499 and 30001 are refused. The caller's
// transaction is needed if several settings must change together.
Result<void> save_poll_interval_setting(db::Connection& conn, std::string_view key,
                                        std::uint64_t value) {
  if (value < 500 || value > 30000) return fail("輪詢間隔須介於 500 至 30000 毫秒");
  return db::write_setting(conn, key, std::to_string(value));
}

// Saves one or both intervals and returns the audit note, for example "2000->1000 branch
// 5000->3000". Without a branch value the branch interval stays as it is and is not mentioned in
// the note.
Result<std::string> save_intervals(db::Connection& conn, std::uint64_t idle,
                                   std::optional<std::uint64_t> branch, std::int64_t actor) {
  // The immediate mode takes the write lock before the old values are read, so no other writer can
  // change them between the read and the audit note.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto old_idle, event::read_event_idle_poll_ms(conn));
  VEKO_TRY(save_poll_interval_setting(conn, "event_idle_poll_ms", idle));
  std::string note = fmt::format("{}->{}", old_idle.count(), idle);
  if (branch) {
    VEKO_TRY_ASSIGN(auto old_branch, event::read_branch_event_idle_poll_ms(conn));
    // The idle interval has already been written here. A refused branch value returns before the
    // commit, so neither of the two is committed.
    VEKO_TRY(save_poll_interval_setting(conn, "branch_event_idle_poll_ms", *branch));
    note += fmt::format(" branch {}->{}", old_branch.count(), *branch);
  }
  // The audit row belongs to the same transaction: if it cannot be written, the new intervals
  // aren't committed either.
  VEKO_TRY(auth::write_audit(conn, actor, "collection_poll_interval_save", note, "saved"));
  VEKO_TRY(tx.commit());
  return note;
}

ApiResponse post_collection_settings(const ApiRequest& r) {
  if (!holds_permission(r.session, "devices")) return json_forbidden("需要門禁管理權限");
  const QueryMap form = parse_query(r.body);
  auto idle_it = form.find("idle_poll_ms");
  auto branch_it = form.find("branch_idle_poll_ms");
  // The idle interval is required, so a missing field and an unreadable one both end as nothing
  // and are refused below.
  auto idle = idle_it == form.end() ? std::nullopt : decimal<std::uint64_t>(idle_it->second);
  std::optional<std::uint64_t> branch;
  if (branch_it != form.end()) branch = decimal<std::uint64_t>(branch_it->second);
  // An absent branch field is fine and means no change, but one that was sent and cannot be read
  // is refused instead of being ignored.
  if (!idle || (branch_it != form.end() && !branch))
    return json_answer("400 Bad Request", json_message(false, "請選擇有效的收取間隔"));
  auto conn = db::open_database(r.database_path);
  if (!conn) return json_answer("400 Bad Request", json_message(false, conn.error().message));
  auto saved = save_intervals(*conn, *idle, branch, r.session.id);
  if (!saved) return json_answer("400 Bad Request", json_message(false, saved.error().message));
  return message(true, "事件收取間隔已儲存；有事件時仍會立即連續收取");
}

// ---- ingestion ----

ApiResponse get_ingestion(const ApiRequest& r) {
  auto body = event::ingestion_status(r.connection);
  // The reason of the failure is not passed on; the client gets a fixed text.
  if (!body) return message(false, "事件接收狀態無法讀取");
  return json_answer("200 OK", std::move(*body));
}

ApiResponse get_isolation_candidates(const ApiRequest& r) {
  if (!holds_permission(r.session, "roveva")) return json_forbidden("需要管理者權限");
  return db_error_response(event::isolation_candidates_json(r.connection));
}

// ---- queue holds ----

// Gives up the controller's unproven removals (never resent) and ends its hold; the
// collector then starts a new session at the oldest event.
Result<void> resolve_in_transaction(db::Connection& conn, const std::string& device,
                                    std::int64_t actor) {
  // The three changes below depend on each other, so they share one transaction: a hold removed
  // without closing its session and removals would leave the queue records contradicting one
  // another.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // Only removals in these four states are given up; rows in other states keep their result. The
  // old reason is kept behind a prefix, so "x" becomes "manual_resolved:x".
  VEKO_TRY(conn.execute("UPDATE queue_advances SET state='abandoned',reason='manual_resolved:'||reason,"
                        "finished_at=datetime('now') WHERE device=?1 AND state IN "
                        "('prepared','inflight','acknowledged','uncertain')",
                        device));
  VEKO_TRY_ASSIGN(int closed, conn.execute("UPDATE queue_sessions SET state='closed' WHERE device=?1 "
                                           "AND state IN ('active','blocked')",
                                           device));
  VEKO_TRY_ASSIGN(int released, conn.execute("DELETE FROM queue_holds WHERE device=?1", device));
  // The number of deleted holds shows whether the controller was held at all. With none, the
  // function returns before the commit, so the updates above don't take effect.
  if (released == 0) return fail("此設備目前沒有暫停");
  VEKO_TRY(auth::write_audit(conn, actor, "queue_resolve", device,
                             fmt::format("released;sessions_closed={}", closed)));
  return tx.commit();
}

ApiResponse resolve(const ApiRequest& r) {
  const std::string device = form_field(r, "device").value_or("");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto done = resolve_in_transaction(*conn, device, r.session.id);
  if (!done) return message(false, done.error().message);
  // Signalled after the commit, so that whoever reacts at once already finds the hold gone.
  server::notify_devices_changed();
  return message(true, "已恢復收取：下一輪會重新讀取最舊事件；重複讀到的事件不會重複入庫");
}

ApiResponse isolate(const ApiRequest& r) {
  if (!holds_permission(r.session, "roveva")) return json_forbidden("需要管理者權限");
  auto id = decimal<std::int64_t>(form_field(r, "receipt_id").value_or(""));
  if (!id) return message(false, "收據編號無效");
  // The event code gets its audit writer as an argument and passes the connection in, so the audit
  // row is written on the connection which that code chooses.
  const event::AuditWriter audit = [](db::Connection& conn, std::int64_t actor,
                                      std::string_view action, std::string_view target,
                                      std::string_view outcome) {
    return auth::write_audit(conn, actor, action, target, outcome);
  };
  auto done = event::resolve_queue_evidence(r.connection, *id, r.session.id, audit);
  if (!done) return message(false, done.error().message);
  server::notify_devices_changed();
  return message(true, event::kIsolationDone);
}

// ---- link monitor ----

ApiResponse get_transport_monitor(const ApiRequest& r) {
  // A missing field is inserted as an empty string by the map, which the parser rejects, so
  // missing and malformed values both become 24 hours. The range is not checked here.
  auto hours = decimal<std::int64_t>(parse_query(r.query)["hours"]).value_or(24);
  return db_error_response(event::transport_monitor_json(r.connection, hours));
}

ApiResponse clear_loss(const ApiRequest& r) {
  if (!holds_permission(r.session, "devices")) return json_forbidden("需要門禁管理權限");
  const std::string device = form_field(r, "device").value_or("");
  // No device, or an empty one, clears the statistics of all controllers; a given one limits the
  // deletion to its own rows.
  auto done = device.empty()
                  ? r.connection.execute("DELETE FROM device_poll_stats")
                  : r.connection.execute("DELETE FROM device_poll_stats WHERE source_device=?1", device);
  if (!done) return db_error_response(std::unexpected(done.error()));
  return message(true, "損失率統計已清除，從現在重新計算");
}

struct QueueRoute {
  std::string_view method, path;
  ApiResponse (*route)(const ApiRequest&);
};

// A new route needs only a line here. Entries are tried from top to bottom and the first match
// answers.
constexpr QueueRoute kRoutes[] = {
    {"GET", "/api/collection/settings", get_collection_settings},
    {"POST", "/api/collection/settings", post_collection_settings},
    {"GET", "/api/ingestion", get_ingestion},
    {"GET", "/api/ingestion/isolation-candidates", get_isolation_candidates},
    {"POST", "/api/queue/resolve", resolve},
    {"POST", "/api/queue/isolate", isolate},
    {"GET", "/api/devices/overview", get_transport_monitor},
    {"POST", "/api/devices/loss/clear", clear_loss},
};

}  // namespace

// Method and path must both match exactly. A known path with another method therefore also gives
// nothing, and the caller can go on to other handlers.
RouteAnswer handle_queue_routes(const ApiRequest& request) {
  for (const auto& entry : kRoutes)
    if (entry.method == request.method && entry.path == request.path) return entry.route(request);
  return std::nullopt;
}

}  // namespace veko::web
