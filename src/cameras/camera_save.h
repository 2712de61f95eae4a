// One camera form turned into its cameras row and door links, inside the
// caller's transaction: an ONVIF camera's URL stays on its own address, a
// stored password is reused only while the address is unchanged, and URLs
// masked for display map back to the real ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::cameras {

struct CameraForm {
  std::optional<std::int64_t> id;
  std::string name, brand = "custom", host;
  std::uint16_t port = 0, channel = 1;
  std::string snapshot_url, username, password;
  bool clear_password = false, allow_insecure_tls = false;
  std::string mode = "abnormal";
  std::uint32_t delay_ms = 0;
  bool enabled = true;
  std::vector<std::string> doors;
};

// The camera id, or the refusal; nothing is written before every check passed.
Result<std::int64_t> save_camera(db::Connection& conn, const CameraForm& form);

struct CameraCredentials {
  std::string username, password;  // password as stored (protected)
};
Result<CameraCredentials> resolve_camera_password(db::Connection& conn, std::int64_t id, std::string_view new_host,
                                                  std::string_view username, std::string_view password,
                                                  bool clear_password);
// `password` in plain, as the probe cache keeps it.
Result<std::string> resolve_masked_url(db::Connection& conn, std::optional<std::int64_t> id, std::string_view url,
                                       std::string_view username, std::string_view password);
Result<void> rewrite_camera_doors(db::Connection& conn, std::int64_t id, const std::vector<std::string>& doors);

}  // namespace veko::cameras
