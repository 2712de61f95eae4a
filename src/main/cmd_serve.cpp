#include "main/commands.h"

namespace veko::cli {

Result<void> cmd_serve(Args) { return std::unexpected(not_yet_available("serve")); }

}  // namespace veko::cli
