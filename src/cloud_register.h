// Registration with the cloud service (from the cloud page, or automatically on
// a fresh installation), and the settings it keeps: the automatic-registration
// mark and message, and the first site id the database was registered under.
// Thread-safety: register_site holds branch::cloud_state_lock() from its first
// load to its save, so two registrations never both create cloud.json.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace veko {

inline constexpr std::string_view kTermsVersion = "2026-11-13";

struct RegisterForm {
  std::string name, contact, email, phone, installer_code, terms, code;
};

struct RegisterFailure {
  std::string msg, step, field, old_email;
};

std::expected<std::string, RegisterFailure> register_site(const std::string& database_path, const std::string& base,
                                                          const std::string& machine_id, const RegisterForm& form);

// Marks automatic registration as pending and tries it on a thread of its own,
// waiting at most about 2 seconds for the outcome.
void spawn_cloud_auto_register(const std::string& database_path);
// One attempt while automatic registration is pending.
void retry_cloud_auto_register(const std::string& database_path);
// When the last attempt began (Unix seconds, 0 before the first).
std::int64_t cloud_auto_register_last_try();

// The setting cloud_origin_site_id when it is 1 to 40 digits or lowercase
// letters, else "".
std::string origin_site_id(const std::string& database_path);

struct SiteLocalProfile {
  std::string company_name;  // trimmed, at most 60 characters
  std::string scenario;
};
SiteLocalProfile site_local_profile(const std::string& database_path);

// An empty value deletes the setting; failures are ignored.
void store_setting_or_clear(const std::string& database_path, std::string_view key, std::string_view value);
// "" when missing or unreadable.
std::string cloud_setting_text(const std::string& database_path, std::string_view key);

}  // namespace veko
