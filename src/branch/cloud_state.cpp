/*
 * Turns cloud.json into a CloudState and back. Loading parses the text strictly, then passes each
 * member through a typed reader: a missing member keeps the struct's default, while one wrong
 * member rejects the whole document. Saving writes each member again in a fixed order and hands
 * the finished text to replace_private_file. Members unknown to the loader are dropped, so they do
 * not survive the next save. Neither direction takes cloud_state_lock(); that is left to the
 * caller.
 */
#include "branch/cloud_state.h"

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "branch/private_file.h"

namespace veko::branch {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// The reader's verdict on one member: absent (default kept), taken, or wrong.
template <class T>
bool read_unsigned(const json& doc, const char* key, T& out) {
  // False means present but wrong; an absent member returns true and leaves `out` untouched, so
  // callers can chain the readers with &&.
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  // The parser stores non-negative integers as unsigned; the second test admits the same values
  // held as signed, as in a document built in code. Negative numbers and fractions such as 5.0 are
  // refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return false;
  const std::uint64_t v = it->get<std::uint64_t>();
  // Compared at full width before narrowing: 65536 for a 16-bit port is refused here, where the
  // cast alone would turn it into 0.
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

bool read_text(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_flag(const json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Takes a value of whatever type, so it cannot reject the document; code that uses these members
// has to check their shape itself.
void read_any(const json& doc, const char* key, json& out) {
  auto it = doc.find(key);
  if (it != doc.end()) out = *it;
}

// Parses while refusing an object that names one member twice.
std::optional<json> parse_strict(const std::string& text) {
  // One set of names for each object still open, the innermost last. {"a":1,"b":{"a":2}} passes
  // because the inner "a" goes into its own set; {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    // True keeps the element. A duplicate is only noted, and the verdict falls after the parse.
    return true;
  };
  // The false turns exceptions off, so malformed text comes back as a discarded value.
  json doc = json::parse(text, cb, false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  return doc;
}

ordered settings_json(const RemoteLoginSettings& s) {
  ordered o = ordered::object();
  o["code_minutes"] = s.code_minutes;
  o["code_attempts"] = s.code_attempts;
  o["remember_days"] = s.remember_days;
  o["login_fail_limit"] = s.login_fail_limit;
  o["login_lock_minutes"] = s.login_lock_minutes;
  return o;
}

// The two json types differ in how they store objects, so the value goes through text. Members
// come out sorted by name, since the plain type had already sorted them; null stays null.
ordered as_ordered(const json& v) { return ordered::parse(v.dump()); }

}  // namespace

std::string cloud_state_path(const std::string& database_path) {
  // The slash itself is kept: "data/site.db" gives "data/cloud.json".
  const auto slash = database_path.rfind('/');
  if (slash == std::string::npos) return "cloud.json";
  return database_path.substr(0, slash + 1) + "cloud.json";
}

Result<RemoteLoginSettings> parse_remote_login_settings(const json& value) {
  if (!value.is_object()) return fail("外網登入設定格式錯誤");
  RemoteLoginSettings s;
  // Stops at the first wrong member; the partly filled settings are then discarded, so a caller
  // gets either the full set or an error.
  if (!read_unsigned(value, "code_minutes", s.code_minutes) ||
      !read_unsigned(value, "code_attempts", s.code_attempts) ||
      !read_unsigned(value, "remember_days", s.remember_days) ||
      !read_unsigned(value, "login_fail_limit", s.login_fail_limit) ||
      !read_unsigned(value, "login_lock_minutes", s.login_lock_minutes))
    return fail("外網登入設定格式錯誤");
  return s;
}

std::optional<CloudState> load_cloud_state(const std::string& database_path) {
  std::ifstream in(cloud_state_path(database_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // An empty file gives empty text, which does not parse, so it counts as no state, like a missing
  // file.
  auto parsed = parse_strict(buf.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& d = *parsed;
  CloudState s;
  // When adding a member, extend this chain, the struct and save_cloud_state together: one left
  // out here is reset to its default by the next load and save.
  bool ok = read_text(d, "site_id", s.site_id) && read_text(d, "secret", s.secret) &&
            read_text(d, "slug", s.slug) && read_text(d, "name", s.name) &&
            read_text(d, "contact", s.contact) && read_text(d, "email", s.email) &&
            read_flag(d, "email_verified", s.email_verified) && read_text(d, "phone", s.phone) &&
            read_text(d, "tax_id", s.tax_id) && read_text(d, "region", s.region) &&
            read_text(d, "customer_note", s.customer_note) &&
            read_text(d, "wanted_plans", s.wanted_plans) && read_text(d, "status", s.status) &&
            read_unsigned(d, "heartbeat_hours", s.heartbeat_hours) &&
            read_unsigned(d, "last_ok", s.last_ok) && read_unsigned(d, "last_try", s.last_try) &&
            read_text(d, "last_error", s.last_error) &&
            read_flag(d, "remote_enabled", s.remote_enabled) &&
            read_unsigned(d, "remote_port", s.remote_port) &&
            read_unsigned(d, "remote_bound", s.remote_bound) &&
            read_flag(d, "branch_enabled", s.branch_enabled) &&
            read_flag(d, "remote_blocked", s.remote_blocked) &&
            read_text(d, "remote_host", s.remote_host) &&
            read_flag(d, "tunnel_ready", s.tunnel_ready) &&
            read_unsigned(d, "tunnel_port", s.tunnel_port) &&
            read_text(d, "tunnel_token", s.tunnel_token) &&
            read_text(d, "connector_manifest", s.connector_manifest) &&
            read_text(d, "connector_sig", s.connector_sig) &&
            read_flag(d, "backup_enabled", s.backup_enabled) &&
            read_unsigned(d, "backup_consent_at", s.backup_consent_at) &&
            read_text(d, "backup_consent_by", s.backup_consent_by) &&
            read_unsigned(d, "backup_keep", s.backup_keep) &&
            read_text(d, "backup_day", s.backup_day) &&
            read_unsigned(d, "backup_ok_at", s.backup_ok_at) &&
            read_unsigned(d, "backup_size", s.backup_size) &&
            read_unsigned(d, "backup_try_at", s.backup_try_at) &&
            read_text(d, "backup_error", s.backup_error) &&
            read_unsigned(d, "backup_fails", s.backup_fails) &&
            read_flag(d, "backup_purge", s.backup_purge) &&
            read_unsigned(d, "backup_max_mb", s.backup_max_mb) &&
            read_unsigned(d, "cloud_backups_seen", s.cloud_backups_seen) &&
            read_text(d, "cloud_backup_latest", s.cloud_backup_latest) &&
            read_unsigned(d, "cloud_backup_checked_at", s.cloud_backup_checked_at) &&
            read_flag(d, "restore_offer_dismissed", s.restore_offer_dismissed);
  if (!ok) return std::nullopt;
  // Read apart from the chain because it is a nested object. Absent, it keeps the default limits;
  // malformed, it rejects the whole file.
  if (auto it = d.find("remote_login"); it != d.end()) {
    auto settings = parse_remote_login_settings(*it);
    if (!settings) return std::nullopt;
    s.remote_login = *settings;
  }
  // These stay null when the file lacks them.
  read_any(d, "remote_custom", s.remote_custom);
  read_any(d, "notify", s.notify);
  read_any(d, "brand", s.brand);
  return s;
}

Result<void> save_cloud_state(const std::string& database_path, const CloudState& s) {
  // The ordered type keeps insertion order, so the sequence of assignments below is the layout of
  // the file.
  ordered o = ordered::object();
  o["site_id"] = s.site_id;
  o["secret"] = s.secret;
  o["slug"] = s.slug;
  o["name"] = s.name;
  o["contact"] = s.contact;
  o["email"] = s.email;
  o["email_verified"] = s.email_verified;
  o["phone"] = s.phone;
  o["tax_id"] = s.tax_id;
  o["region"] = s.region;
  o["customer_note"] = s.customer_note;
  o["wanted_plans"] = s.wanted_plans;
  o["status"] = s.status;
  o["heartbeat_hours"] = s.heartbeat_hours;
  o["remote_login"] = settings_json(s.remote_login);
  o["last_ok"] = s.last_ok;
  o["last_try"] = s.last_try;
  o["last_error"] = s.last_error;
  o["remote_enabled"] = s.remote_enabled;
  o["remote_port"] = s.remote_port;
  o["remote_bound"] = s.remote_bound;
  o["branch_enabled"] = s.branch_enabled;
  o["remote_blocked"] = s.remote_blocked;
  o["remote_host"] = s.remote_host;
  o["remote_custom"] = as_ordered(s.remote_custom);
  o["tunnel_ready"] = s.tunnel_ready;
  o["tunnel_port"] = s.tunnel_port;
  o["tunnel_token"] = s.tunnel_token;
  o["connector_manifest"] = s.connector_manifest;
  o["connector_sig"] = s.connector_sig;
  o["backup_enabled"] = s.backup_enabled;
  o["backup_consent_at"] = s.backup_consent_at;
  o["backup_consent_by"] = s.backup_consent_by;
  o["backup_keep"] = s.backup_keep;
  o["backup_day"] = s.backup_day;
  o["backup_ok_at"] = s.backup_ok_at;
  o["backup_size"] = s.backup_size;
  o["backup_try_at"] = s.backup_try_at;
  o["backup_error"] = s.backup_error;
  o["backup_fails"] = s.backup_fails;
  o["backup_purge"] = s.backup_purge;
  o["backup_max_mb"] = s.backup_max_mb;
  o["cloud_backups_seen"] = s.cloud_backups_seen;
  o["cloud_backup_latest"] = s.cloud_backup_latest;
  o["cloud_backup_checked_at"] = s.cloud_backup_checked_at;
  o["restore_offer_dismissed"] = s.restore_offer_dismissed;
  o["notify"] = as_ordered(s.notify);
  o["brand"] = as_ordered(s.brand);
  // Indents by two and leaves non-ASCII text readable. Bytes that are not valid UTF-8 are
  // replaced, where the default handler would throw.
  const std::string text = o.dump(2, ' ', false, ordered::error_handler_t::replace);

  // The old state counts until this succeeds; the error keeps the underlying message behind a
  // fixed prefix.
  if (auto written = replace_private_file(cloud_state_path(database_path), text); !written)
    return fail(fmt::format("無法寫入雲端服務設定：{}", written.error().message));
  return {};
}

std::mutex& cloud_state_lock() {
  // Built on first use and shared by the whole process. It is not recursive: a thread already
  // holding it must not lock it again.
  static std::mutex mu;
  return mu;
}

}  // namespace veko::branch
