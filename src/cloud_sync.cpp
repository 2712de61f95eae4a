/*
 * Builds the heartbeat from the local database, posts it with the stored credentials, folds an
 * accepted answer into the cloud state and then brings the brand picture files in line with that
 * state. The maintenance step and the background thread both go through cloud_sync, which must
 * send the heartbeat first because the picture digests come from the answer just saved. The saved
 * cloud state is what the functions share: sending holds the state lock from load to save, while
 * the others load a copy of their own without taking that lock themselves.
 */
#include "cloud_sync.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "auth/support.h"
#include "branch/brand_images.h"
#include "branch/private_file.h"
#include "branch/tunnel_status.h"
#include "clock/clock.h"
#include "cloud.h"
#include "cloud_register.h"
#include "core/sha256.h"
#include "core/text_units.h"
#include "db/open.h"
#include "db/settings.h"
#include "platform/http_client.h"
#include "web/http/version.h"

namespace veko {
namespace {

using nlohmann::json;

constexpr std::string_view kHeartbeatPath = "/api/v1/heartbeat";
constexpr std::size_t kMaxBrandImageBytes = 102'400;

// A clock set before 1970 reads as 0, since a negative value would wrap to a huge unsigned time.
std::uint64_t now_seconds() {
  const std::int64_t s = clock().now_unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The result points into doc and is valid only while doc lives. A member that is present but null
// still gives a non-null pointer, which callers use to tell "cleared" from "absent".
const json* at_pointer(const json& doc, const char* pointer) {
  const json::json_pointer p(pointer);
  return doc.contains(p) ? &doc.at(p) : nullptr;
}

// A missing member and one that is not a string both read as "".
std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The record replaces the stored brand as a whole, so a member the answer leaves out becomes ""
// instead of keeping its old value.
json brand_record(const json& params) {
  auto cut = [&](const char* key, std::size_t chars) { return utf8_prefix(trim_space(text_of(params, key)), chars); };
  // Lowercasing comes first so that digests are stored in one form. Anything but 64 hex digits
  // becomes "", which refresh_brand_image takes as "no picture" and answers by deleting the file.
  auto digest = [&](const char* key) {
    std::string d = ascii_lower(text_of(params, key));
    const bool hex = d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string::npos;
    return hex ? d : std::string();
  };
  return json{{"name", cut("name", 60)},   {"phone", cut("phone", 30)}, {"email", cut("email", 120)},
              {"line", cut("line", 200)},  {"logo", digest("logo")},    {"line_qr", digest("line_qr")}};
}

// Admits letters, digits, '-' and '.' up to the 253 characters of a DNS name, so a port or path is
// refused: "example.com:443" fails on the colon.
bool host_name_text(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

// Returns JSON null for a non-object or an unusable host, and the caller stores that null,
// clearing the earlier host. "active" is true only for a JSON true; the text "true" counts as
// false.
json custom_host_record(const json& custom) {
  if (!custom.is_object()) return nullptr;
  const std::string host = ascii_lower(text_of(custom, "host"));
  if (!host_name_text(host)) return nullptr;
  auto active = custom.find("active");
  return json{{"host", host},
              {"status", utf8_prefix(text_of(custom, "status"), 40)},
              {"ssl_status", utf8_prefix(text_of(custom, "ssl_status"), 40)},
              {"error", utf8_prefix(text_of(custom, "error"), 300)},
              {"active", active != custom.end() && active->is_boolean() && active->get<bool>()},
              {"target", utf8_prefix(text_of(custom, "target"), 253)}};
}

// Call with the state lock held, since the whole state is written back. Failures on other paths
// are not recorded, so they do not shift the heartbeat's timing. The result of the save is dropped
// so that the caller reports the original error.
void note_heartbeat_failure(const std::string& database_path, branch::CloudState& state, std::string_view path,
                            const std::string& error) {
  if (path != kHeartbeatPath) return;
  state.last_try = now_seconds();
  state.last_error = error;
  (void)branch::save_cloud_state(database_path, state);
}

// A failed query, no row and a NULL all count as 0.
std::int64_t count_of(db::Connection& conn, std::string_view sql) {
  auto n = conn.query_optional<std::int64_t>(sql);
  return n && *n ? **n : 0;
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void refresh_brand_image(const std::string& database_path, const std::string& base, const branch::CloudState& state,
                         std::string_view kind) {
  const std::string want = state.brand.is_object() ? text_of(state.brand, std::string(kind).c_str()) : "";
  const std::string path = branch::brand_image_path(database_path, kind);
  std::error_code ec;
  // Without a digest the picture goes away; the error code keeps an already missing file from
  // throwing.
  if (want.empty()) {
    std::filesystem::remove(path, ec);
    return;
  }
  // The stored file is hashed on each run, so an unchanged picture costs a read but no request.
  if (auto have = read_bytes(path); have && sha256_hex(*have) == want) return;
  platform::HttpRequest req;
  req.url = fmt::format("{}/api/v1/brand/image?kind={}", base, kind);
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}.{}", state.site_id, state.secret));
  req.timeout = std::chrono::seconds(20);
  req.connect_timeout = std::chrono::seconds(20);
  req.max_body = kMaxBrandImageBytes;
  auto answer = platform::http_request(req);
  // The old file stays unless the status, the digest and the detected image type all fit. After a
  // failure the digest still differs, so the next sync tries again.
  if (!answer || answer->status != 200 || sha256_hex(answer->body) != want || !branch::brand_image_type(answer->body))
    return;
  (void)branch::replace_private_file(path, answer->body);
}

}  // namespace

// Changes memory only; the caller holds the lock and saves. A string member overwrites its field
// even when empty, while a missing or wrongly typed one leaves it alone.
void apply_heartbeat_reply(branch::CloudState& s, const json& a) {
  auto text = [&](const char* key, std::string& out) {
    if (auto it = a.find(key); it != a.end() && it->is_string()) out = it->get<std::string>();
  };
  text("slug", s.slug);
  text("name", s.name);
  text("contact", s.contact);
  text("email", s.email);
  text("phone", s.phone);
  text("tax_id", s.tax_id);
  text("region", s.region);
  text("customer_note", s.customer_note);
  text("wanted_plans", s.wanted_plans);
  text("status", s.status);
  if (auto it = a.find("email_verified"); it != a.end() && it->is_boolean()) s.email_verified = it->get<bool>();
  // A negative number is refused before the unsigned read, where it would wrap and be clamped to
  // 168. Otherwise 0 becomes 1 and 500 becomes 168, one week.
  if (const json* h = at_pointer(a, "/params/heartbeat_hours");
      h && (h->is_number_unsigned() || (h->is_number_integer() && h->get<std::int64_t>() >= 0)))
    s.heartbeat_hours = std::clamp<std::uint64_t>(h->get<std::uint64_t>(), 1, 168);
  if (const json* rl = at_pointer(a, "/params/remote_login"))
    if (auto settings = branch::parse_remote_login_settings(*rl)) s.remote_login = *settings;
  if (const json* n = at_pointer(a, "/params/notify"); n && n->is_object()) s.notify = *n;
  if (const json* b = at_pointer(a, "/params/brand"); b && b->is_object()) s.brand = brand_record(*b);
  // Blocking also drops tunnel_ready, and a later "allowed" does not set it again here.
  if (const json* allowed = at_pointer(a, "/remote/allowed"); allowed && allowed->is_boolean()) {
    s.remote_blocked = !allowed->get<bool>();
    if (s.remote_blocked) s.tunnel_ready = false;
  }
  if (const json* host = at_pointer(a, "/remote/host"); host && host->is_string())
    s.remote_host = ascii_lower(host->get<std::string>());
  // The top-level member is looked at only when the one under "remote" is absent. If neither is
  // there the stored host stays; a null in either place clears it.
  const json* custom = at_pointer(a, "/remote/custom");
  if (!custom) custom = at_pointer(a, "/custom");
  if (custom) s.remote_custom = custom_host_record(*custom);
  // Any accepted answer counts as contact, whichever path it was posted to, and so restarts the
  // heartbeat interval.
  s.last_ok = s.last_try = now_seconds();
  s.last_error.clear();
}

Result<std::string> send_cloud_heartbeat(const std::string& database_path, const std::string& base,
                                         std::string_view path, const json& body) {
  // Held from load to save so that a change made by another holder of the lock is not overwritten
  // by this copy.
  std::lock_guard lock(branch::cloud_state_lock());
  auto state = branch::load_cloud_state(database_path);
  if (!state) return fail("尚未註冊雲端服務");
  auto answer = cloud_post(base, path, state, body);
  if (!answer) {
    note_heartbeat_failure(database_path, *state, path, answer.error().message);
    return fail(answer.error());
  }
  // A delivered answer can still be a refusal; its message then becomes the error and none of its
  // members are applied.
  if (!cloud_accepted(*answer)) {
    const std::string error = json_text_or(*answer, "雲端服務拒絕了這個要求");
    note_heartbeat_failure(database_path, *state, path, error);
    return fail(error);
  }
  apply_heartbeat_reply(*state, *answer);
  // A failed save is returned as an error even though the service accepted the request.
  VEKO_TRY(branch::save_cloud_state(database_path, *state));
  return json_text_or(*answer, "完成");
}

// When the database cannot be opened the heartbeat still goes out, with zero counts and support
// shown as off.
json heartbeat_body(const std::string& database_path) {
  const SiteLocalProfile profile = site_local_profile(database_path);
  const std::string phase = branch::tunnel_status().phase;
  json body = {{"version", web::kProgramVersion}};
  std::int64_t devices = 0, people = 0, staff = 0;
  bool support = false;
  if (auto conn = db::open_database(database_path)) {
    devices = count_of(*conn, "SELECT COUNT(*) FROM configured_devices WHERE retired_at IS NULL");
    people = count_of(*conn, "SELECT COUNT(*) FROM users WHERE employment_status<>'inactive'");
    staff = count_of(*conn,
                     "SELECT COUNT(*) FROM users WHERE employment_status<>'inactive' AND person_kind='staff'");
    support = auth::read_support_enabled(*conn);
  }
  body["devices"] = devices;
  body["active_people"] = people;
  body["active_employees"] = staff;
  // A tunnel still connecting counts as enabled, so this is not proof of a working connection.
  body["remote_enabled"] = phase == "connecting" || phase == "connected";
  body["support_enabled"] = support;
  body["local_name"] = profile.company_name;
  body["scenario"] = profile.scenario;
  const std::string origin = origin_site_id(database_path);
  auto state = branch::load_cloud_state(database_path);
  // The first site id is sent only when it differs from the current registration or no state could
  // be loaded.
  if (!origin.empty() && (!state || state->site_id != origin)) body["origin_site_id"] = origin;
  return body;
}

// Loads the state afresh because the heartbeat has just saved new digests.
void refresh_brand_images(const std::string& database_path, const std::string& base) {
  auto state = branch::load_cloud_state(database_path);
  if (!state) return;
  for (std::string_view kind : branch::kBrandImageKinds) refresh_brand_image(database_path, base, *state, kind);
}

// A failed heartbeat skips the pictures; a failed picture does not change the result.
Result<std::string> cloud_sync(const std::string& database_path) {
  const std::string base = cloud_base_url();
  VEKO_TRY(send_cloud_heartbeat(database_path, base, kHeartbeatPath, heartbeat_body(database_path)));
  refresh_brand_images(database_path, base);
  return std::string("已和雲端服務同步");
}

Result<void> run_cloud_link_step(db::Connection&, const branch::MaintenancePass& pass) {
  const std::string& db = pass.database_path;
  auto state = branch::load_cloud_state(db);
  if (!state) {
    const std::int64_t last = cloud_auto_register_last_try();
    // With a last attempt at 1000, second 1059 waits and 1060 tries; 0 means no attempt yet and
    // tries at once.
    if (last == 0 || clock().now_unix_seconds() - last >= 60) retry_cloud_auto_register(db);
    return {};
  }
  // The result can be dropped because send_cloud_heartbeat has already noted a failed post in the
  // state, where the next due check reads it.
  if (branch::heartbeat_due(state->heartbeat_hours, state->last_try, !state->last_error.empty(), now_seconds(),
                            pass.first))
    (void)cloud_sync(db);
  return {};
}

void spawn_cloud_sync(const std::string& database_path, std::string_view company_name) {
  if (trim_space(company_name).empty()) return;
  auto state = branch::load_cloud_state(database_path);
  if (!state || !(state->name.empty() || state->name == "未命名案場")) return;
  // The path is captured by value because the detached thread can outlive the caller's string.
  std::thread([database_path] { (void)cloud_sync(database_path); }).detach();
}

}  // namespace veko
