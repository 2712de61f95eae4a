#include "main/commands.h"

namespace veko::cli {

Result<void> cmd_import_users(Args) { return std::unexpected(not_yet_available("import-users")); }
Result<void> cmd_import_punches(Args) { return std::unexpected(not_yet_available("import-punches")); }
Result<void> cmd_ingest(Args) { return std::unexpected(not_yet_available("ingest")); }
Result<void> cmd_show(Args) { return std::unexpected(not_yet_available("show")); }
Result<void> cmd_uninstall_check(Args) { return std::unexpected(not_yet_available("uninstall-check")); }
Result<void> cmd_update_block(Args) { return std::unexpected(not_yet_available("update-block")); }
Result<void> cmd_installer_probation(Args) { return std::unexpected(not_yet_available("installer-probation")); }
Result<void> cmd_restore_snapshot(Args) { return std::unexpected(not_yet_available("restore-snapshot")); }
Result<void> cmd_deployment_backup(Args) { return std::unexpected(not_yet_available("deployment-backup")); }
Result<void> cmd_reset_admin(Args) { return std::unexpected(not_yet_available("reset-admin")); }

}  // namespace veko::cli
