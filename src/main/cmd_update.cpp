/*
 * Answers `update-apply` with a not-available error and changes nothing.
 */
#include "main/commands.h"

namespace veko::cli {

Result<void> cmd_update_apply(Args) { return std::unexpected(not_yet_available("update-apply")); }

}  // namespace veko::cli
