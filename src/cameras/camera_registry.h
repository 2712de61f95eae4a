// The cameras of the doors: the Camera record, the URL and field rules every
// connection to a camera passes first, password masking for what users see,
// the capture time limit, the storage settings, the presets, the camera list's
// JSON form and the short-lived cache of probed URLs.
// Thread-safety: stateless except the probe cache, which has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::cameras {

struct Camera {
  std::int64_t id = 0;
  std::string name, brand, host;
  std::int64_t port = 80, channel = 1;
  std::string snapshot_url, username, password;  // password in plain: capture and probe only
  bool allow_insecure_tls = false;
  std::string mode = "abnormal";
  std::uint32_t delay_ms = 0;
  bool enabled = true;
};

struct CameraUrl {
  std::string scheme, path, url;  // url: normalised
  std::uint16_t port = 0;
  std::string ip;                 // text form, IPv6 without brackets
};

struct CameraPreset {
  std::string_view id, label;
  std::uint16_t default_port;
  bool supports_nvr_channels;
  std::string_view note;
};

const std::vector<CameraPreset>& camera_presets();

Result<std::string> check_camera_brand(std::string_view text);
Result<std::string> check_camera_mode(std::string_view text);
// An IPv4 or IPv6 literal (brackets allowed) that may be used for a device; gives format_ip of it.
Result<std::string> parse_camera_host(std::string_view text);
// The text form of an address literal, IPv6 without brackets; nullopt for a non-literal.
std::optional<std::string> format_ip(std::string_view literal);

// Never connects; the first failing rule decides the message.
Result<CameraUrl> check_camera_url(std::string_view text);
std::string mask_url_password(std::string_view url);
// 4,500 ms for rtsp://, else 2,500 ms.
std::uint32_t capture_timeout_ms(std::string_view url);

std::int64_t camera_retention_days_setting(db::Connection& conn);  // 1..365, default 60
std::int64_t camera_max_mb_setting(db::Connection& conn);          // 100..51,200, default 2048

using CameraDoors = std::map<std::int64_t, std::vector<std::string>>;
// The columns camera_json reads, in its order, for "SELECT {} FROM cameras ORDER BY id".
extern const std::string_view kCameraListColumns;
// One row of that query; passwords never leave, only has_password.
nlohmann::ordered_json camera_json(const db::Statement& row, const CameraDoors& doors);
Result<CameraDoors> camera_doors_map(db::Connection& conn);

// Masked URL -> real URL of a recent ONVIF probe, so a saved camera keeps the
// password its probe found without it ever reaching the browser.
struct ProbeCacheEntry {
  std::string masked_url, username, password, real_url;
  std::chrono::steady_clock::time_point probed_at;
};
// Drops expired entries and those of the same masked URL and credentials, then adds this one.
void remember_probed_url(ProbeCacheEntry entry);
// The real URL of the newest live entry with exactly these texts; entries live
// 900 s (exactly 900 s still counts).
std::optional<std::string> find_probed_url(std::string_view masked_url, std::string_view username,
                                           std::string_view password, std::chrono::steady_clock::time_point now);

}  // namespace veko::cameras
