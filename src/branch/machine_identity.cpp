#include "branch/machine_identity.h"

namespace veko::branch {

Result<std::string> machine_identity() { return fail("尚未建立主機識別碼", "not_available"); }

}  // namespace veko::branch
