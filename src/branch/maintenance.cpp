#include "branch/maintenance.h"

namespace veko::branch {

void run_maintenance_loop(std::string) {}

}  // namespace veko::branch
