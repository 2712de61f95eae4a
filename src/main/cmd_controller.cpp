#include "main/commands.h"

namespace veko::cli {

Result<void> cmd_poll(Args) { return std::unexpected(not_yet_available("poll")); }
Result<void> cmd_events(Args) { return std::unexpected(not_yet_available("events")); }
Result<void> cmd_status(Args) { return std::unexpected(not_yet_available("status")); }
Result<void> cmd_get_user(Args) { return std::unexpected(not_yet_available("get-user")); }
Result<void> cmd_set_user(Args) { return std::unexpected(not_yet_available("set-user")); }
Result<void> cmd_set_doors(Args) { return std::unexpected(not_yet_available("set-doors")); }
Result<void> cmd_upload_user(Args) { return std::unexpected(not_yet_available("upload-user")); }
Result<void> cmd_get_alias(Args) { return std::unexpected(not_yet_available("get-alias")); }
Result<void> cmd_get_params(Args) { return std::unexpected(not_yet_available("get-params")); }
Result<void> cmd_get_fingerprint_count(Args) { return std::unexpected(not_yet_available("get-fingerprint-count")); }
Result<void> cmd_read_fingerprint_memory(Args) { return std::unexpected(not_yet_available("read-fingerprint-memory")); }
Result<void> cmd_copy_fingerprint_memory(Args) { return std::unexpected(not_yet_available("copy-fingerprint-memory")); }
Result<void> cmd_compare_fingerprint_memory(Args) { return std::unexpected(not_yet_available("compare-fingerprint-memory")); }
Result<void> cmd_set_relay(Args) { return std::unexpected(not_yet_available("set-relay")); }
Result<void> cmd_get_timezone(Args) { return std::unexpected(not_yet_available("get-timezone")); }
Result<void> cmd_get_lift_h(Args) { return std::unexpected(not_yet_available("get-lift-h")); }
Result<void> cmd_get_holidays(Args) { return std::unexpected(not_yet_available("get-holidays")); }
Result<void> cmd_clear_user(Args) { return std::unexpected(not_yet_available("clear-user")); }
Result<void> cmd_get_clock(Args) { return std::unexpected(not_yet_available("get-clock")); }
Result<void> cmd_face_check(Args) { return std::unexpected(not_yet_available("face-check")); }
Result<void> cmd_face_copy(Args) { return std::unexpected(not_yet_available("face-copy")); }
Result<void> cmd_face_delete(Args) { return std::unexpected(not_yet_available("face-delete")); }
Result<void> cmd_get_clock_info(Args) { return std::unexpected(not_yet_available("get-clock-info")); }
Result<void> cmd_sync_clock(Args) { return std::unexpected(not_yet_available("sync-clock")); }
Result<void> cmd_get_eeprom_h(Args) { return std::unexpected(not_yet_available("get-eeprom-h")); }
Result<void> cmd_set_timezone_h(Args) { return std::unexpected(not_yet_available("set-timezone-h")); }
Result<void> cmd_get_user_h(Args) { return std::unexpected(not_yet_available("get-user-h")); }
Result<void> cmd_get_users_h(Args) { return std::unexpected(not_yet_available("get-users-h")); }
Result<void> cmd_clear_user_h(Args) { return std::unexpected(not_yet_available("clear-user-h")); }
Result<void> cmd_h_selftest(Args) { return std::unexpected(not_yet_available("h-selftest")); }
Result<void> cmd_options_selftest(Args) { return std::unexpected(not_yet_available("options-selftest")); }

}  // namespace veko::cli
