#include "branch/cloud_state.h"

namespace veko::branch {

std::optional<CloudState> load_cloud_state(const std::string&) { return std::nullopt; }

}  // namespace veko::branch
