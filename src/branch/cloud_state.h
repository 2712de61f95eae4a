// The cloud-service state kept in cloud.json beside the database. Until cloud
// registration exists no state is ever found.
#pragma once

#include <optional>
#include <string>

namespace veko::branch {

struct CloudState {
  std::string site_id;
  std::string email;
};

// Nothing when the file is missing, unreadable or holds no registered site.
std::optional<CloudState> load_cloud_state(const std::string& database_path);

}  // namespace veko::branch
