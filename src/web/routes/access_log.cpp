#include "web/routes/access_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "branch/event_names.h"
#include "cameras/snapshot_access.h"
#include "cameras/snapshot_store.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/base64.h"
#include "core/text_units.h"
#include "db/open.h"
#include "event/roveva_log.h"
#include "web/routes/access_log_export.h"

namespace veko::web {
namespace {

using nlohmann::ordered_json;

ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

std::int64_t number_or(std::string_view text, std::int64_t fallback) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return fallback;
  return v;
}

// Who sees which records: everyone's for a viewer or an account with permissions
// that is not denied "log.all"; otherwise only the linked person position's.
struct Visibility {
  bool all = false;
  std::optional<std::int64_t> position;
};

Visibility visibility_of(const auth::Session& s) {
  const bool denied_all =
      std::find(s.denied.begin(), s.denied.end(), "log.all") != s.denied.end();
  Visibility v;
  v.all = (!s.permissions.empty() && !denied_all) || auth::is_viewer(s);
  if (s.person_user_no) v.position = *s.person_user_no;
  return v;
}

ApiResponse no_records() {
  return json_answer("403 Forbidden", json_message(false, "這個帳號沒有可查看的進出紀錄"));
}

event::RovevaLogFilter filter_from(QueryMap& q, const Visibility& v) {
  event::RovevaLogFilter f;
  f.from = q["from"], f.to = q["to"], f.device = q["device"], f.devices = q["devices"];
  f.q = q["q"], f.origin = q["origin"], f.area = q["area"], f.result = q["result"];
  f.direction = q["direction"], f.exclude = q["exclude"], f.card = q["card"];
  f.sort = q["sort"], f.order = q["order"], f.users = q["users"], f.depts = q["depts"];
  f.dept_id = number_or(q["dept"], 0);
  f.user_from = number_or(q["user_from"], 0), f.user_to = number_or(q["user_to"], 0);
  f.has_photo = q["has_photo"] == "1";
  f.user_no = v.all ? number_or(q["user_no"], 0) : v.position.value_or(0);
  return f;
}

// ---- /api/events ----

ordered_json event_item(const event::RovevaLogRow& row) {
  const bool command = row.origin == "system";
  ordered_json item{{"time", row.time},
                    {"node", row.node},
                    {"user_no", row.user_no},
                    {"card", row.card},
                    {"name", row.name},
                    {"event", command || !row.func_code || *row.func_code < 0
                                  ? row.event
                                  : std::string(branch::event_name_of(
                                        static_cast<unsigned>(*row.func_code)))},
                    {"source_device", row.source_device},
                    {"device_name", row.device_name},
                    {"source_known", row.source_known},
                    {"origin", command ? "system" : "card"},
                    {"func_code", nullptr},
                    {"card_assigned", !command && row.card_owner != 0}};
  if (!command && row.func_code && *row.func_code >= 0) item["func_code"] = *row.func_code;
  return item;
}

ApiResponse events_feed(const ApiRequest& r) {
  const Visibility v = visibility_of(r.session);
  if (!v.all && !v.position) return no_records();
  event::RovevaLogFilter f;
  f.sort = "desc";
  f.user_no = v.all ? 0 : *v.position;
  auto rows = event::query_roveva_log(r.connection, f, 100, 0, std::nullopt);
  if (!rows) return message(false, rows.error().message);
  ordered_json items = ordered_json::array();
  for (const auto& row : *rows) items.push_back(event_item(row));
  return json_answer("200 OK", items.dump());
}

// ---- the access-log family ----

Result<std::string> snapshot_list(db::Connection& conn, std::string_view origin,
                                  std::int64_t event_id) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT id,camera_id,camera_name_snapshot,size_bytes,captured_at FROM "
                               "event_snapshots WHERE event_origin=?1 AND event_id=?2 ORDER BY id"));
  st.bind_all(origin, event_id);
  ordered_json list = ordered_json::array();
  VEKO_TRY(st.each_row([&](db::Statement& s) { list.push_back(cameras::event_snapshots_json(s)); }));
  return ordered_json{{"ok", true}, {"snapshots", std::move(list)}}.dump();
}

ApiResponse snapshots(const ApiRequest& r, QueryMap& q, const Visibility& v) {
  auto refuse = [](std::string_view text) {
    return json_answer("403 Forbidden", json_message(false, text));
  };
  const std::string origin = q["origin"];
  if (origin != "card" && origin != "system") return refuse("事件參數無效");
  const std::int64_t event_id = number_or(q["event_id"], 0);
  if (!v.all) {
    auto allowed = cameras::can_view_snapshot(r.connection, origin, event_id, *v.position);
    if (!allowed) return refuse(allowed.error().message);
    if (!*allowed) return refuse("沒有權限查看這筆紀錄的照片");
  }
  auto body = snapshot_list(r.connection, origin, event_id);
  if (!body) return refuse(body.error().message);
  return json_answer("200 OK", std::move(*body));
}

ApiResponse options(const ApiRequest& r, const Visibility& v) {
  auto body = [&]() -> Result<std::string> {
    ordered_json out{{"ok", true}};
    if (v.all) {
      VEKO_TRY_ASSIGN(out["departments"], event::roveva_log_departments(r.connection));
    } else {
      out["departments"] = ordered_json::array();
    }
    VEKO_TRY_ASSIGN(out["people"], event::roveva_log_people(r.connection, v.all ? -1 : *v.position));
    VEKO_TRY_ASSIGN(out["devices"], event::roveva_log_controllers(r.connection));
    return out.dump();
  }();
  if (!body) return message(false, body.error().message);
  return json_answer("200 OK", std::move(*body));
}

ApiResponse log_page(const ApiRequest& r, QueryMap& q, const Visibility& v) {
  const auto f = filter_from(q, v);
  auto body = event::roveva_log_json(r.connection, f, std::max<std::int64_t>(1, number_or(q["page"], 1)));
  if (!body) return message(false, body.error().message);
  return json_answer("200 OK", std::move(*body));
}

ApiResponse export_xlsx(const ApiRequest& r, QueryMap& q, const Visibility& v) {
  LogExportRequest e;
  e.filter = filter_from(q, v);
  e.columns = export_columns(q["cols"]);
  e.description = utf8_prefix(q["desc"], 500);
  e.english = q["lang"] == "en";
  e.account = r.session.username;
  e.scenario = r.modules.scenario;
  auto file = build_log_export(r.connection, e);
  if (!file) return message(false, file.error().message);
  (void)auth::write_audit(r.connection, r.session.id, "roveva_log_export", e.description,
                          fmt::format("{} 筆", file->count));
  ordered_json out{{"ok", true},
                   {"name", file->name},
                   {"count", file->count},
                   {"mime", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                   {"b64", base64_encode(file->bytes)}};
  return json_answer("200 OK", out.dump());
}

RouteAnswer log_family(const ApiRequest& r) {
  QueryMap q = parse_query(r.query);
  const Visibility v = visibility_of(r.session);
  if (!v.all && !v.position) return no_records();
  if (r.path == "/api/roveva/log") return log_page(r, q, v);
  if (r.path == "/api/roveva/log/xlsx") return export_xlsx(r, q, v);
  if (r.path == "/api/roveva/log/options") return options(r, v);
  return snapshots(r, q, v);
}

// The report page: its few filters, under the same visibility as the log.
ApiResponse report_page(const ApiRequest& r) {
  QueryMap q = parse_query(r.query);
  const Visibility v = visibility_of(r.session);
  if (!v.all && !v.position) return no_records();
  event::RovevaLogFilter f;
  f.from = q["from"], f.to = q["to"], f.device = q["device"], f.q = q["q"];
  f.origin = q.count("origin") ? q["origin"] : "all";
  f.user_no = v.all ? 0 : *v.position;
  auto body = event::roveva_log_json(r.connection, f, std::max<std::int64_t>(1, number_or(q["page"], 1)));
  if (!body) return message(false, body.error().message);
  return json_answer("200 OK", std::move(*body));
}

}  // namespace

RouteAnswer handle_roveva_log_routes(const ApiRequest& r) {
  if (r.method != "GET") return std::nullopt;
  if (r.path == "/api/events") return events_feed(r);
  if (r.path == "/api/reports/roveva") return report_page(r);
  if (r.path == "/api/roveva/log" || r.path == "/api/roveva/log/xlsx" ||
      r.path == "/api/roveva/log/options" || r.path == "/api/roveva/log/snapshots")
    return log_family(r);
  return std::nullopt;
}

}  // namespace veko::web
