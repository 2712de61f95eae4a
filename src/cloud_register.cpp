/*
 * Registers this computer with the cloud service, from a filled form or by an automatic attempt
 * without one. Both ways end in register_site, which loads, requests and saves under the cloud
 * state lock. The automatic path keeps its progress in the cloud_auto_register setting: "pending"
 * lets retry_cloud_auto_register try, "stopped" holds it back, and no value means nothing is
 * waiting. The setting helpers open the database anew for each call and treat a failure as no
 * value.
 */
#include "cloud_register.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup_restore/replace.h"
#include "branch/cloud_state.h"
#include "branch/machine_identity.h"
#include "clock/clock.h"
#include "cloud.h"
#include "cloud_sync.h"
#include "core/text_units.h"
#include "db/feature_modules.h"
#include "db/open.h"
#include "db/settings.h"
#include "web/http/version.h"

namespace veko {
namespace {

using nlohmann::json;

// Guards last_try, which the detached thread writes while others may read it; 0 means no attempt
// since the program started.
std::mutex last_try_mutex;
std::int64_t last_try = 0;

bool flag(const json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::unexpected<RegisterFailure> refused(std::string msg, std::string step = {}) {
  return std::unexpected(RegisterFailure{std::move(msg), std::move(step), {}, {}});
}

json register_body(const std::string& database_path, const std::string& machine_id, const RegisterForm& form,
                   std::string_view code) {
  json body = {{"name", trim_space(form.name)},
               {"contact", trim_space(form.contact)},
               {"email", trim_space(form.email)},
               {"phone", trim_space(form.phone)},
               {"installer_code", trim_space(form.installer_code)},
               {"hw_hash", machine_id},
               {"version", web::kProgramVersion},
               {"terms_version", kTermsVersion}};
  const SiteLocalProfile profile = site_local_profile(database_path);
  // The company name travels in a member of its own, and only when the form gives no name, so it
  // is not mistaken for a typed one.
  if (trim_space(form.name).empty() && !profile.company_name.empty()) body["local_name"] = profile.company_name;
  if (!profile.scenario.empty()) body["scenario"] = profile.scenario;
  if (const std::string origin = origin_site_id(database_path); !origin.empty()) body["origin_site_id"] = origin;
  if (!code.empty()) body["code"] = code;
  return body;
}

RegisterFailure refusal_of(const json& answer) {
  RegisterFailure f{json_text_or(answer, "註冊失敗"), {}, text_of(answer, "field"), text_of(answer, "old_email")};
  // The first flag set wins, so the order ranks the steps; with none set, the step stays empty.
  for (const char* step : {"rejoin_email_required", "code_required", "recovery_required"})
    if (flag(answer, step)) {
      f.step = step;
      break;
    }
  return f;
}

}  // namespace

std::expected<std::string, RegisterFailure> register_site(const std::string& database_path, const std::string& base,
                                                          const std::string& machine_id, const RegisterForm& form) {
  // Held across the request, so a second caller waits and then meets the saved state instead of
  // registering twice.
  std::lock_guard lock(branch::cloud_state_lock());
  if (branch::load_cloud_state(database_path)) return refused("這台電腦已經註冊過了");
  if (form.terms != kTermsVersion) return refused("請先閱讀並勾選同意使用條款");
  const std::string_view code = trim_space(form.code);
  // An empty code is allowed, since the service can ask for one by answering code_required; a
  // malformed one gets the same step without a request.
  if (!code.empty() && !six_digit_code(code)) return refused("請輸入 6 碼驗證碼", "code_required");
  auto answer = cloud_post(base, "/api/v1/register", std::nullopt, register_body(database_path, machine_id, form, code));
  if (!answer) return refused(answer.error().message, "network");
  if (!cloud_accepted(*answer)) return std::unexpected(refusal_of(*answer));
  branch::CloudState state;
  state.site_id = text_of(*answer, "site_id");
  state.secret = text_of(*answer, "secret");
  // Without both credentials nothing is saved, and the site stays unregistered.
  if (state.site_id.empty() || state.secret.empty()) return refused("雲端服務的回應缺少案場資料");
  // Runs before the save, so that what it sets in `state` reaches the file.
  apply_heartbeat_reply(state, *answer);
  if (auto saved = branch::save_cloud_state(database_path, state); !saved) return refused(saved.error().message);
  // OR IGNORE keeps an id stored by an earlier registration, which register_body sends as
  // origin_site_id. A failure here does not undo the registration.
  if (auto conn = db::open_database(database_path))
    (void)conn->execute("INSERT OR IGNORE INTO app_settings(key,value) VALUES(?1,?2)", "cloud_origin_site_id",
                        state.site_id);
  return json_text_or(*answer, "註冊完成");
}

void spawn_cloud_auto_register(const std::string& database_path) {
  if (branch::load_cloud_state(database_path)) return;
  store_setting_or_clear(database_path, "cloud_auto_register", "pending");
  store_setting_or_clear(database_path, "cloud_auto_register_msg", "");
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared by both sides because the caller may stop waiting after two seconds while the thread
  // still runs; a signal on the caller's stack would be gone by then. The path is copied into the
  // thread for the same reason.
  auto done = std::make_shared<Done>();
  std::thread([database_path, done] {
    retry_cloud_auto_register(database_path);
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  // A bound on the caller's latency, not a time the logic depends on: it waits on
  // the thread's signal in real time and never moves the injectable clock.
  std::unique_lock lock(done->mu);
  done->cv.wait_for(lock, std::chrono::seconds(2), [&] { return done->done; });
}

void retry_cloud_auto_register(const std::string& database_path) {
  if (branch::load_cloud_state(database_path)) return;
  const std::string base = cloud_base_url();
  // A registration finished since the first load makes the mark stale, so it is cleared.
  if (branch::load_cloud_state(database_path)) {
    store_setting_or_clear(database_path, "cloud_auto_register", "");
    return;
  }
  if (cloud_setting_text(database_path, "cloud_auto_register") != "pending") return;
  {
    std::lock_guard lock(last_try_mutex);
    // Stamped before the machine identity is read, so a try that fails there counts too and leaves
    // the mark "pending".
    last_try = clock().now_unix_seconds();
  }
  auto id = branch::machine_identity();
  if (!id) return;
  RegisterForm form;
  form.terms = std::string(kTermsVersion);
  auto registered = register_site(database_path, base, *id, form);
  if (registered) {
    store_setting_or_clear(database_path, "cloud_auto_register", "");
    store_setting_or_clear(database_path, "cloud_auto_register_msg", "");
    return;
  }
  // A form registration may have taken the lock first, and register_site then refuses this one.
  // Loading again tells that case from a real refusal, which would be stored as "stopped".
  if (branch::load_cloud_state(database_path)) {
    store_setting_or_clear(database_path, "cloud_auto_register", "");
  } else if (registered.error().step != "network") {
    // A network failure leaves "pending" for a later call. Other refusals would only repeat, so
    // trying ends until spawn_cloud_auto_register sets the mark again, and the step and text are
    // kept for the cloud page.
    store_setting_or_clear(database_path, "cloud_auto_register", "stopped");
    store_setting_or_clear(database_path, "cloud_auto_register_msg",
                           registered.error().step + "\n" + registered.error().msg);
  }
}

std::int64_t cloud_auto_register_last_try() {
  std::lock_guard lock(last_try_mutex);
  return last_try;
}

std::string origin_site_id(const std::string& database_path) {
  const std::string v(trim_space(cloud_setting_text(database_path, "cloud_origin_site_id")));
  // An unfit value is dropped whole, not cut: 41 characters or one capital letter give "", and
  // register_body then leaves the member out.
  if (v.empty() || v.size() > 40 || v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") != std::string::npos)
    return {};
  return v;
}

SiteLocalProfile site_local_profile(const std::string& database_path) {
  auto conn = db::open_database(database_path);
  if (!conn) return {};
  SiteLocalProfile p;
  p.company_name = utf8_prefix(trim_space(backup_restore::company_name(*conn)), 60);
  if (auto modules = db::load_feature_modules(*conn)) p.scenario = modules->scenario;
  return p;
}

// An empty value deletes the row, which cloud_setting_text reads back as "", the same as a setting
// never written.
void store_setting_or_clear(const std::string& database_path, std::string_view key, std::string_view value) {
  auto conn = db::open_database(database_path);
  if (!conn) return;
  if (value.empty())
    (void)conn->execute("DELETE FROM app_settings WHERE key=?1", key);
  else
    (void)db::write_setting(*conn, key, value);
}

std::string cloud_setting_text(const std::string& database_path, std::string_view key) {
  auto conn = db::open_database(database_path);
  if (!conn) return {};
  auto v = db::read_setting(*conn, key);
  return v && *v ? **v : std::string();
}

}  // namespace veko
