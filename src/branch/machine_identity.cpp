#include "branch/machine_identity.h"

#include <cstdlib>

#include "core/text_units.h"

namespace veko::branch {

Result<std::string> machine_identity() { return fail("尚未建立主機識別碼", "not_available"); }

std::string machine_identity_folder() {
  if (const char* dir = std::getenv("VEKO_ROVEVA_DATA_DIR"); dir && !trim_space(dir).empty())
    return std::string(trim_space(dir));
  return "/Library/Application Support/Veko Roveva";
}

}  // namespace veko::branch
