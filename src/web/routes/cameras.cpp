/*
 * Serves the camera API: listing, presets, preview, ONVIF probe and scan, saving, batch import,
 * mode, deletion and storage limits. The dispatcher at the end matches method and path and calls
 * one route, which reads its fields, calls the cameras module or runs SQL, and wraps the outcome
 * with the small answer helpers. Expected failures travel as Result values and become a refusal
 * with a message. Routes that save, import or delete cameras commit a transaction first and write
 * the audit entry afterwards. Preview additionally holds a per-camera capture lock while it
 * fetches and records a picture.
 */
#include "web/routes/cameras.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "cameras/camera_registry.h"
#include "cameras/camera_save.h"
#include "cameras/camera_secret.h"
#include "cameras/discovery.h"
#include "cameras/onvif.h"
#include "cameras/snapshot_queue.h"
#include "cameras/snapshot_store.h"
#include "core/base64.h"
#include "core/text_units.h"
#include "db/open.h"
#include "web/routes/camera_fields.h"

namespace veko::web {
namespace {

using Json = nlohmann::ordered_json;

// Json here is ordered_json, so keys reach the client in the order the routes write them.
ApiResponse answer(std::string_view status, const Json& body) { return json_answer(status, body.dump()); }
ApiResponse refuse(std::string_view status, std::string_view message) {
  return json_answer(status, json_message(false, message));
}
ApiResponse ok_message(std::string_view message) { return json_answer("200 OK", json_message(true, message)); }

// The outcome is fixed to "ok", so routes call this only after their change succeeded. The write's
// own result is dropped, so a failed audit entry does not turn a finished change into an error.
void audit(const ApiRequest& r, std::string_view action, const std::string& target) {
  (void)auth::write_audit(r.connection, r.session.id, action, target, "ok");
}

// Retired devices are left out. A null door name or area becomes an empty string, so the client
// gets text for both keys in each entry.
Result<Json> device_choices(db::Connection& conn) {
  Json devices = Json::array();
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT device_key,node,name,door_name,area FROM configured_devices "
                                        "WHERE retired_at IS NULL ORDER BY node,name"));
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    devices.push_back(Json{{"key", row.text(0)},
                           {"node", row.int64(1)},
                           {"name", row.text(2)},
                           {"door_name", row.opt_text(3).value_or("")},
                           {"area", row.opt_text(4).value_or("")}});
  }));
  return devices;
}

// Builds the whole camera page in one answer. The door map is loaded once before the rows, so
// camera_json can look doors up without a query per camera. The first part that fails ends the
// build, and list_route then answers 500 instead of a partial list.
Result<Json> camera_list(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto doors, cameras::camera_doors_map(conn));
  Json list = Json::array();
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT {} FROM cameras ORDER BY id", cameras::kCameraListColumns)));
  // The select list comes from kCameraListColumns and camera_json reads the resulting row, so the
  // two must change together.
  VEKO_TRY(st.each_row([&](db::Statement& row) { list.push_back(cameras::camera_json(row, doors)); }));
  VEKO_TRY_ASSIGN(auto storage, cameras::camera_storage_stats(conn));
  VEKO_TRY_ASSIGN(auto devices, device_choices(conn));
  return Json{{"ok", true},
              {"cameras", std::move(list)},
              {"capture_stats", cameras::capture_stats_json()},
              {"storage", std::move(storage)},
              {"devices", std::move(devices)}};
}

ApiResponse list_route(const ApiRequest& r) {
  auto body = camera_list(r.connection);
  return body ? answer("200 OK", *body) : refuse("500 Internal Server Error", body.error().message);
}

ApiResponse presets_route() {
  Json presets = Json::array();
  for (const auto& p : cameras::camera_presets())
    presets.push_back(Json{{"id", p.id},
                           {"label", p.label},
                           {"default_port", p.default_port},
                           {"supports_nvr_channels", p.supports_nvr_channels},
                           {"note", p.note}});
  return answer("200 OK", Json{{"ok", true}, {"supported", true}, {"presets", std::move(presets)}});
}

ApiResponse storage_route(const ApiRequest& r) {
  auto stats = cameras::camera_storage_stats(r.connection);
  return stats ? answer("200 OK", *stats) : refuse("500 Internal Server Error", stats.error().message);
}

// Shared by preview and probe. The password in the URL is masked before the URL leaves the server.
// The picture travels inline as base64, which turns every 3 bytes into 4 characters: a 3,000-byte
// JPEG gives 4,000 characters, while size_bytes still says 3000.
Json capture_answer(const std::string& url, const cameras::CapturedImage& shot) {
  return Json{{"ok", true},
              {"resolved_url", cameras::mask_url_password(url)},
              {"latency_ms", shot.latency_ms},
              {"size_bytes", shot.jpeg.size()},
              {"image_data_url", "data:image/jpeg;base64," + base64_encode(shot.jpeg)}};
}

// Success stores the picture as the recent capture, clears the failure state and resets
// last_error. A failure changes only last_error, so last_ok_at and last_latency_ms keep describing
// the last good shot. Database errors are ignored here because the caller still has a picture or a
// capture error to report.
void record_shot(db::Connection& conn, std::int64_t id, const Result<cameras::CapturedImage>& shot) {
  if (shot) {
    cameras::remember_recent_capture(id, *shot);
    cameras::clear_camera_failures(id);
    (void)conn.execute("UPDATE cameras SET last_ok_at=datetime('now','+8 hours'),last_error='',last_latency_ms=?2 "
                       "WHERE id=?1",
                       id, static_cast<std::int64_t>(shot->latency_ms));
  } else {
    (void)conn.execute("UPDATE cameras SET last_error=?2 WHERE id=?1", id, shot.error().message);
  }
}

// Takes a fresh picture from a saved camera. A missing camera or a failed capture is answered with
// status 200 and a false result, while database errors give 500.
ApiResponse preview_route(const ApiRequest& r) {
  const auto q = parse_query(r.query);
  // The query value is put into a JSON object so that field_id applies the same id parsing here as
  // in the routes that read a body.
  nlohmann::json fields = nlohmann::json::object();
  if (auto it = q.find("id"); it != q.end()) fields["id"] = it->second;
  const auto id = field_id(fields, "id");
  if (!id) return refuse("400 Bad Request", "攝影機編號無效");
  std::string url, user, stored;
  bool insecure = false;
  {
    // The inner block ends the statement before the lock wait and the network fetch, both of which
    // can take long. The columns are copied into strings first because they are needed after the
    // statement is gone.
    auto st = r.connection.prepare("SELECT snapshot_url,username,password,allow_insecure_tls FROM cameras WHERE id=?1");
    if (!st) return refuse("500 Internal Server Error", st.error().message);
    st->bind_all(*id);
    auto found = st->step();
    // Two separate tests: the outer one means the step itself failed, the inner one means the
    // query ran but no row has this id.
    if (!found) return refuse("500 Internal Server Error", found.error().message);
    if (!*found) return refuse("200 OK", "找不到指定的攝影機");
    url = st->text(0), user = st->text(1), stored = st->text(2);
    insecure = st->int64(3) != 0;
  }
  // Captures of the same camera that take this lock run one at a time. The handle is declared
  // before the guard, so it is destroyed after the guard has unlocked the mutex.
  auto lock = cameras::camera_capture_lock(*id);
  std::lock_guard hold(*lock);
  // The lambda merges a password that cannot be revealed and a failed fetch into one Result, so
  // record_shot stores either error in last_error.
  auto shot = [&]() -> Result<cameras::CapturedImage> {
    VEKO_TRY_ASSIGN(auto password, cameras::reveal_camera_password(stored));
    return cameras::fetch_camera_snapshot({url, user, password, cameras::capture_timeout_ms(url), insecure});
  }();
  // Runs before the answer is chosen and while the lock is still held, so the stored status
  // follows the order of the captures.
  record_shot(r.connection, *id, shot);
  if (!shot) return refuse("200 OK", shot.error().message);
  return answer("200 OK", capture_answer(url, *shot));
}

// Tries settings from the request, which need not belong to a saved camera, since the id is
// optional. An empty brand becomes "onvif"; a missing port falls back to 0 and a missing channel
// to 1. Unlike preview, this route does not call record_shot.
ApiResponse probe_route(const ApiRequest& r) {
  const auto f = read_request_fields(r.body);
  cameras::ProbeRequest req;
  req.camera_id = field_id(f, "id");
  req.brand = field_text(f, "brand");
  if (req.brand.empty()) req.brand = "onvif";
  req.host = field_text(f, "host");
  req.port = field_u16(f, "port", 0);
  req.channel = field_u16(f, "channel", 1);
  req.snapshot_url = field_text(f, "snapshot_url");
  req.xaddr = field_text(f, "xaddr");
  req.username = field_text(f, "username");
  req.password = field_text(f, "password");
  req.allow_insecure_tls = field_bool(f, "allow_insecure_tls", false);
  auto probed = cameras::onvif_probe(r.connection, req);
  if (!probed) return refuse("200 OK", probed.error().message);
  return answer("200 OK", capture_answer(probed->resolved_url, {probed->jpeg, probed->latency_ms}));
}

ApiResponse scan_route() { return answer("200 OK", cameras::scan_onvif_devices()); }

ApiResponse save_route(const ApiRequest& r) {
  const auto form = read_camera_form(read_request_fields(r.body));
  // An error in save_camera leaves the lambda before commit, so both a failed save and a failed
  // commit arrive at the single refusal below.
  auto saved = [&]() -> Result<std::int64_t> {
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(r.connection, db::TxMode::Immediate));
    VEKO_TRY_ASSIGN(auto id, cameras::save_camera(r.connection, form));
    VEKO_TRY(tx.commit());
    return id;
  }();
  if (!saved) return refuse("400 Bad Request", saved.error().message);
  // Written after the commit with the id that save_camera returned, because a new camera has no id
  // in the form. Whether the form carried an id decides between update and create.
  audit(r, form.id ? "camera_update" : "camera_create",
        fmt::format("id={}; brand={}; host={}; mode={}", *saved, form.brand, form.host, form.mode));
  return answer("200 OK", Json{{"ok", true}, {"id", *saved}, {"msg", form.id ? "攝影機設定已儲存" : "攝影機已新增"}});
}

// Imports all items or none: they share one transaction on a connection of its own, and the first
// item that fails returns before commit.
ApiResponse batch_route(const ApiRequest& r) {
  const auto f = read_request_fields(r.body);
  std::vector<std::pair<std::string, cameras::CameraForm>> items;
  // The contains test must come first, since operator[] on a const JSON object requires the key to
  // exist. A missing or non-array "items" leaves the list empty and is refused below. The name is
  // kept beside the form only to say which item failed.
  if (f.is_object() && f.contains("items") && f["items"].is_array())
    for (const auto& item : f["items"]) items.emplace_back(field_text(item, "name"), read_camera_form(item));
  auto conn = db::open_database(r.database_path);
  if (!conn) return refuse("500 Internal Server Error", conn.error().message);
  if (items.empty()) return refuse("400 Bad Request", "請至少勾選一支要匯入的攝影機");
  // 64 items pass, 65 are refused.
  if (items.size() > 64) return refuse("400 Bad Request", "單次批次匯入最多 64 支攝影機");
  auto tx = db::Transaction::begin(*conn, db::TxMode::Immediate);
  if (!tx) return refuse("500 Internal Server Error", tx.error().message);
  std::vector<std::int64_t> ids;
  for (const auto& [name, form] : items) {
    auto id = cameras::save_camera(*conn, form);
    if (!id) return refuse("400 Bad Request", fmt::format("「{}」：{}", name, id.error().message));
    ids.push_back(*id);
  }
  if (auto c = tx->commit(); !c) return refuse("500 Internal Server Error", c.error().message);
  // Comes after the commit, which has released the write lock that the Immediate transaction took,
  // because the audit goes through the request's connection rather than this one.
  audit(r, "camera_batch_import", fmt::format("count={}", ids.size()));
  return answer("200 OK", Json{{"ok", true},
                               {"ids", ids},
                               {"count", ids.size()},
                               {"msg", fmt::format("已一次匯入 {} 支攝影機", ids.size())}});
}

ApiResponse mode_route(const ApiRequest& r) {
  const auto f = read_request_fields(r.body);
  // A missing id becomes 0 and is then looked up like any other, so it normally ends in the
  // not-found answer.
  const auto id = field_id(f, "id").value_or(0);
  auto mode = cameras::check_camera_mode(field_text(f, "mode"));
  if (!mode) return refuse("400 Bad Request", mode.error().message);
  // The result is nested: the outer level reports a query error, the inner one whether a row
  // exists. The enabled value itself is not tested, so a camera that is switched off can still be
  // given a new mode.
  auto exists = r.connection.query_optional<bool>("SELECT enabled!=0 FROM cameras WHERE id=?1", id);
  if (!exists) return refuse("400 Bad Request", exists.error().message);
  if (!*exists) return refuse("400 Bad Request", "找不到指定的攝影機");
  // enabled is derived from the mode in the same statement, so the two columns cannot drift apart
  // here: "off" stores 0, any other accepted mode stores 1.
  auto up = r.connection.execute(
      "UPDATE cameras SET mode=?2,enabled=?3,updated_at=datetime('now','+8 hours') WHERE id=?1", id, *mode,
      *mode != "off");
  if (!up) return refuse("400 Bad Request", up.error().message);
  audit(r, "camera_mode", fmt::format("id={}; mode={}", id, *mode));
  return ok_message("抓拍模式已更新");
}

ApiResponse delete_route(const ApiRequest& r) {
  const auto id = field_id(read_request_fields(r.body), "id").value_or(0);
  // Foreign keys are off, so the door links go explicitly, in one transaction.
  auto removed = [&]() -> Result<int> {
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(r.connection, db::TxMode::Immediate));
    VEKO_TRY_ASSIGN(auto n, r.connection.execute("DELETE FROM cameras WHERE id=?1", id));
    // No camera row means nothing to commit; the zero is turned into the not-found answer after
    // the lambda.
    if (n == 0) return 0;
    VEKO_TRY(r.connection.execute("DELETE FROM camera_doors WHERE camera_id=?1", id));
    VEKO_TRY(tx.commit());
    return n;
  }();
  if (!removed) return refuse("400 Bad Request", removed.error().message);
  if (*removed == 0) return refuse("400 Bad Request", "找不到指定的攝影機");
  // Waits until the deletion is committed, so a failed delete leaves the module's knowledge of the
  // camera alone.
  cameras::forget_camera(id);
  audit(r, "camera_delete", fmt::format("id={}", id));
  return ok_message("攝影機已刪除（歷史照片保留）");
}

ApiResponse storage_save_route(const ApiRequest& r) {
  const auto f = read_request_fields(r.body);
  const auto days = field_u32(f, "retention_days", 60);
  const auto max_mb = field_u32(f, "max_mb", 2048);
  // Both limits are checked before anything is written. Omitted fields count as 60 days and 2048
  // MB, and those defaults are then saved like entered values.
  if (days < 1 || days > 365) return refuse("400 Bad Request", "保留天數須介於 1～365 天");
  if (max_mb < 100 || max_mb > 51'200) return refuse("400 Bad Request", "容量上限須介於 100～51,200 MB");
  for (auto [key, value] : {std::pair{"camera_retention_days", days}, std::pair{"camera_max_mb", max_mb}}) {
    auto w = r.connection.execute(
        "INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        std::string_view(key), std::to_string(value));
    if (!w) return refuse("400 Bad Request", w.error().message);
  }
  std::size_t pruned = 0;
  // Pruning runs unless the request switches it off, and it follows the writes so that the new
  // limits are already stored.
  if (field_bool(f, "prune_now", true)) {
    auto n = cameras::prune_snapshots(r.connection, r.database_path);
    if (!n) return refuse("400 Bad Request", n.error().message);
    pruned = *n;
  }
  // Read after pruning, so the figures describe what remains; the pruned count and message are
  // added to the same object.
  auto stats = cameras::camera_storage_stats(r.connection);
  if (!stats) return refuse("500 Internal Server Error", stats.error().message);
  (*stats)["pruned"] = pruned;
  (*stats)["msg"] = pruned == 0 ? std::string("空間設定已儲存") : fmt::format("空間設定已儲存，已自動清理 {} 張舊照片", pruned);
  audit(r, "camera_storage_save", fmt::format("days={}; max_mb={}", days, max_mb));
  return answer("200 OK", *stats);
}

}  // namespace

// Paths must match exactly. An unknown path, or a known one with the wrong method, yields nothing,
// so the caller can try other routes.
RouteAnswer handle_camera_routes(const ApiRequest& r) {
  const bool get = r.method == "GET", post = r.method == "POST";
  const auto p = r.path;
  if (get && p == "/api/cameras") return list_route(r);
  if (get && p == "/api/cameras/presets") return presets_route();
  if (get && p == "/api/cameras/storage") return storage_route(r);
  if (get && p == "/api/cameras/preview") return preview_route(r);
  if (post && p == "/api/cameras/scan") return scan_route();
  if (post && p == "/api/cameras/probe") return probe_route(r);
  if (post && p == "/api/cameras/save") return save_route(r);
  if (post && p == "/api/cameras/batch-import") return batch_route(r);
  if (post && p == "/api/cameras/mode") return mode_route(r);
  if (post && p == "/api/cameras/delete") return delete_route(r);
  if (post && p == "/api/cameras/storage/save") return storage_save_route(r);
  return std::nullopt;
}

}  // namespace veko::web
