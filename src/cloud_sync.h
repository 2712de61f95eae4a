// Heartbeat and cloud sync: the one authenticated call whose accepted answer
// updates cloud.json, the rules by which an answer changes the state, the
// heartbeat itself with the brand pictures that follow it, and a background sync.
// Thread-safety: send_cloud_heartbeat holds branch::cloud_state_lock() across
// its request (bounded by the client's 20-second limit); the brand downloads run
// after it is released.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "branch/cloud_state.h"
#include "branch/maintenance.h"
#include "core/error.h"

namespace veko {

// Posts with the site's credentials; an answer with "ok" true is applied and
// saved. A failure on "/api/v1/heartbeat" is kept as last_try/last_error.
Result<std::string> send_cloud_heartbeat(const std::string& database_path, const std::string& base,
                                         std::string_view path, const nlohmann::json& body);

// Applies the members an accepted answer carries; others leave the state alone.
void apply_heartbeat_reply(branch::CloudState& state, const nlohmann::json& answer);

// The heartbeat body of this site.
nlohmann::json heartbeat_body(const std::string& database_path);

// Heartbeat, then the brand pictures; "已和雲端服務同步" or the failure.
Result<std::string> cloud_sync(const std::string& database_path);

// After the company name was saved: a sync on its own thread when the service
// still knows the site without a name.
void spawn_cloud_sync(const std::string& database_path, std::string_view company_name);

// Fetches the brand pictures the stored brand names and removes unnamed ones.
void refresh_brand_images(const std::string& database_path, const std::string& base);

// The maintenance loop's cloud duty: automatic registration (at most once a
// minute) while unregistered, else the heartbeat when it is due.
Result<void> run_cloud_link_step(db::Connection& conn, const branch::MaintenancePass& pass);

}  // namespace veko
