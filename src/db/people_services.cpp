#include "db/people_services.h"

namespace veko::db {

Result<std::map<std::int64_t, std::vector<ControllerSyncState>>> latest_upload_attempts(
    Connection&, const std::optional<std::vector<std::int64_t>>&) {
  return std::map<std::int64_t, std::vector<ControllerSyncState>>{};
}

}  // namespace veko::db
