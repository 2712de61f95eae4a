/*
 * Answers the sync routes for controllers: it previews a sync, turns a confirmed preview into a
 * job, settles writes by reading them back, and reports the sync state of people. The dispatcher
 * at the end chooses by method and path, and returns nothing for other requests so that the caller
 * can try its next group. The handlers that create or settle work check their form fields first
 * and only then open a connection from the request's database path. The preview and the status use
 * the request's own connection and pass errors on through db_error_response.
 */
#include "web/routes/device_sync.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/device_key.h"
#include "db/open.h"
#include "db/people_services.h"
#include "event/preview_sync.h"
#include "event/readback_items.h"
#include "people/upload_attempts.h"
#include "server/registry.h"
#include "sync_preview.h"
#include "web/routes/device_jobs_form.h"

namespace veko::web {
namespace {

using Json = nlohmann::ordered_json;
using jobs_form::message;
using jobs_form::param;

ApiResponse sync_preview(const ApiRequest& r) {
  auto active = server::list_active_devices(r.connection);
  if (!active) return db_error_response(std::unexpected(active.error()));
  return db_error_response(device_sync_preview(r.connection, *active, param(r, "device")));
}

ApiResponse sync_from_preview(const ApiRequest& r) {
  const std::string device = param(r, "device");
  auto active = server::list_active_devices(r.connection);
  if (!active) return message(false, active.error().message);
  bool listed = false;
  // The key is rebuilt from address and node of the active devices, so a key that names none of
  // them is refused before a job exists.
  for (const auto& d : *active) listed = listed || device_key(d.address, d.node) == device;
  if (device.empty() || !listed)
    return message(false, "卡機不在目前使用中的設備清單，未建立工作");
  auto users = jobs_form::user_list(param(r, "users"));
  if (!users) return message(false, "人員清單無效");
  auto tokens = event::parse_preview_tokens(param(r, "preview_tokens"));
  if (!tokens) return message(false, tokens.error().message);
  bool same = tokens->size() == users->size();
  // Size and membership are both needed: for users 5 and 7, tokens for 5, 7 and 9 fail on the
  // count, and tokens for 5 and 9 fail on the missing 7.
  for (std::uint32_t u : *users) same = same && tokens->contains(u);
  if (!same) return message(false, "同步預覽憑證與人員清單不符；請重新預覽，未建立工作");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto job = event::create_sync_job_from_preview(*conn, r.session.id, device, *users, *tokens);
  if (!job) return message(false, job.error().message);
  return json_answer("200 OK",
                     Json{{"ok", true},
                          {"id", *job},
                          {"msg", fmt::format("已建立只針對此卡機的同步工作 #{}", *job)}}
                         .dump());
}

ApiResponse reconcile_device(const ApiRequest& r) {
  auto job = jobs_form::whole_number(param(r, "job"));
  const std::string device = param(r, "device");
  if (!job || device.empty()) return message(false, "讀回核對參數無效");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto done = event::reconcile_review_items(*conn, *job, device);
  return message(done.has_value(), done ? *done : done.error().message);
}

ApiResponse reconcile_person(const ApiRequest& r) {
  auto job = jobs_form::whole_number(param(r, "id"));
  auto user = jobs_form::whole_number(param(r, "user_no"));
  const std::string device = param(r, "device");
  // The upper bound keeps the cast below exact: 4294967296 would otherwise turn into user 0.
  if (!job || !user || *user < 0 || *user > 0xFFFFFFFFll || device.empty())
    return message(false, "讀回確認參數無效");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto a = event::confirm_apply_readback(*conn, *job, static_cast<std::uint32_t>(*user), device);
  return message(a.ok, a.msg);
}

ApiResponse sync_status(const ApiRequest& r) {
  return db_error_response(people_sync_status(r.connection));
}

// Indexed by the numeric state of an attempt, so the order is fixed: 0 is synced, 1 pending, 2
// failed.
constexpr const char* kStateNames[] = {"synced", "pending", "failed"};

}  // namespace

Result<std::string> people_sync_status(db::Connection& conn) {
  people::install_upload_states();
  VEKO_TRY_ASSIGN(auto states, db::latest_upload_attempts(conn, std::nullopt));
  std::map<std::int64_t, std::pair<std::string, std::string>> rows;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(name,''),"
                                          "COALESCE(employment_status,'active') FROM users"));
    VEKO_TRY(st.each_row(
        [&](db::Statement& row) { rows[row.int64(0)] = {row.text(1), row.text(2)}; }));
  }
  struct Counts {
    std::int64_t pending = 0, failed = 0;
  };
  std::map<std::string, Counts> devices;
  Json people = Json::array();
  for (const auto& [user_no, person] : states) {
    Json targets = Json::array(), open = Json::array();
    std::size_t synced = 0;
    bool any_failed = false;
    for (const auto& c : person.controllers) {
      // The clamp keeps the index inside the three names; a state of 7 reads as failed.
      const std::string state = kStateNames[std::clamp(c.state, 0, 2)];
      targets.push_back(Json{{"device", c.device_key}, {"state", state}, {"allowed", c.allowed}});
      // Taking the reference creates the entry even for a synced target, so a controller with
      // nothing open is still listed with 0 pending and 0 failed.
      Counts& n = devices[c.device_key];
      if (state == "synced") {
        ++synced;
        continue;
      }
      open.push_back(Json{{"device", c.device_key}, {"state", state}});
      any_failed = any_failed || state == "failed";
      ++(state == "failed" ? n.failed : n.pending);
    }
    // A user number without a users row gets an empty name and employment here, because the map's
    // index operator inserts a default.
    const auto& [name, employment] = rows[user_no];
    // The first match wins: a reason hides the states of the targets, and one failure outweighs
    // open ones. With three controllers, two synced and one pending give 2 < 3 and so pending; had
    // that one failed, the person is failed. A person with neither a reason nor controllers counts
    // as synced, since 0 < 0 is false.
    const std::string state = person.reason                          ? "unset"
                              : any_failed                           ? "failed"
                              : synced < person.controllers.size()   ? "pending"
                                                                     : "synced";
    people.push_back(Json{{"user_no", user_no},
                          {"name", name},
                          {"state", state},
                          {"employment_status", employment},
                          {"synced", synced},
                          {"total", person.controllers.size()},
                          {"targets", std::move(targets)},
                          {"open", std::move(open)},
                          {"reason", person.reason.value_or("")}});
  }
  Json list = Json::array();
  for (const auto& [key, n] : devices)
    list.push_back(Json{{"device", key}, {"pending", n.pending}, {"failed", n.failed}});
  // Invalid UTF-8 in a name would make the default dump throw; with replace the list is still
  // answered, with U+FFFD in place of the bad bytes.
  return Json{{"ok", true}, {"people", std::move(people)}, {"devices", std::move(list)}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

RouteAnswer handle_device_sync_routes(const ApiRequest& r) {
  if (r.method == "GET") {
    if (r.path == "/api/devices/sync-preview") return sync_preview(r);
    if (r.path == "/api/sync") return sync_status(r);
  } else if (r.method == "POST") {
    if (r.path == "/api/devices/sync") return sync_from_preview(r);
    if (r.path == "/api/apply/reconcile") return reconcile_device(r);
    if (r.path == "/api/jobs/reconcile") return reconcile_person(r);
  }
  return std::nullopt;
}

}  // namespace veko::web
