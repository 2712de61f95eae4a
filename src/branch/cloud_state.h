// The cloud-service state kept in cloud.json beside the database: the site's
// credentials, its contact data as the service last confirmed it, the parameters
// the service hands down, remote access, cloud backup and brand records. A
// readable file is what makes the site count as registered.
// Thread-safety: reads take no lock and see the old or the new file (writes
// replace it by rename); whoever loads in order to change and save holds
// cloud_state_lock() from the load to the save.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veko::branch {

struct RemoteLoginSettings {
  std::uint32_t code_minutes = 10;
  std::uint32_t code_attempts = 5;
  std::uint32_t remember_days = 30;
  std::uint32_t login_fail_limit = 5;
  std::uint32_t login_lock_minutes = 15;

  bool operator==(const RemoteLoginSettings&) const = default;
};

// Members in the order the file lists them.
struct CloudState {
  std::string site_id;
  std::string secret;
  std::string slug;
  std::string name;
  std::string contact;
  std::string email;
  bool email_verified = false;
  std::string phone;
  std::string tax_id;
  std::string region;
  std::string customer_note;
  std::string wanted_plans;
  std::string status;
  std::uint64_t heartbeat_hours = 0;
  RemoteLoginSettings remote_login;
  std::uint64_t last_ok = 0;
  std::uint64_t last_try = 0;
  std::string last_error;
  bool remote_enabled = false;
  std::uint16_t remote_port = 0;
  std::uint16_t remote_bound = 0;
  bool branch_enabled = false;
  bool remote_blocked = false;
  std::string remote_host;
  nlohmann::json remote_custom;  // null or the custom host record
  bool tunnel_ready = false;
  std::uint16_t tunnel_port = 0;
  std::string tunnel_token;
  std::string connector_manifest;
  std::string connector_sig;
  bool backup_enabled = false;
  std::uint64_t backup_consent_at = 0;
  std::string backup_consent_by;
  std::uint32_t backup_keep = 0;
  std::string backup_day;
  std::uint64_t backup_ok_at = 0;
  std::uint64_t backup_size = 0;
  std::uint64_t backup_try_at = 0;
  std::string backup_error;
  std::uint32_t backup_fails = 0;
  bool backup_purge = false;
  std::uint64_t backup_max_mb = 0;
  std::uint32_t cloud_backups_seen = 0;
  std::string cloud_backup_latest;
  std::uint64_t cloud_backup_checked_at = 0;
  bool restore_offer_dismissed = false;
  nlohmann::json notify;  // null or the service's notification parameters
  nlohmann::json brand;   // null or the dealer brand record
};

// cloud.json in the folder of the database file (the current folder without one).
std::string cloud_state_path(const std::string& database_path);

// Nothing when the file is missing, unreadable or not a valid document.
std::optional<CloudState> load_cloud_state(const std::string& database_path);

// Replaces the file whole (written beside it with mode 0600, then renamed).
Result<void> save_cloud_state(const std::string& database_path, const CloudState& state);

// The five limits; a missing member keeps its default, a member of the wrong
// type or width (or given twice) is an error.
Result<RemoteLoginSettings> parse_remote_login_settings(const nlohmann::json& value);

// Held from a load to the save of every change.
std::mutex& cloud_state_lock();

}  // namespace veko::branch
