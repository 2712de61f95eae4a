// The subcommands of veko-roveva. Each family lives in its own file; a handler
// prints its own output and returns an error for main() to turn into status 1.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::cli {

using Args = std::span<const std::string>;  // arguments after the subcommand word
using Handler = Result<void> (*)(Args);

struct Subcommand {
  std::string_view word;
  std::size_t min_args;
  Handler run;
};

// The table in match order.
std::span<const Subcommand> subcommands();

extern const std::string_view kUsage;

// Runs the command line; returns the exit status (usage 2, error 1, success 0).
int run_command_line(int argc, char** argv);

// Fails with "參數不足\n{usage}" when fewer than n arguments were given.
Result<void> need_args(Args args, std::size_t n);

Error not_yet_available(std::string_view word);

// cmd_basic.cpp
Result<void> cmd_init_db(Args);
Result<void> cmd_version(Args);
Result<void> cmd_build_info(Args);

// cmd_database.cpp: database, import and installer steps
Result<void> cmd_import_users(Args);
Result<void> cmd_import_punches(Args);
Result<void> cmd_ingest(Args);
Result<void> cmd_show(Args);
Result<void> cmd_uninstall_check(Args);
Result<void> cmd_update_block(Args);
Result<void> cmd_installer_probation(Args);
Result<void> cmd_restore_snapshot(Args);
Result<void> cmd_deployment_backup(Args);
Result<void> cmd_reset_admin(Args);

// cmd_update.cpp
Result<void> cmd_update_apply(Args);

// cmd_serve.cpp
Result<void> cmd_serve(Args);

// cmd_controller.cpp: controller diagnostic tools
Result<void> cmd_poll(Args);
Result<void> cmd_events(Args);
Result<void> cmd_status(Args);
Result<void> cmd_get_user(Args);
Result<void> cmd_set_user(Args);
Result<void> cmd_set_doors(Args);
Result<void> cmd_upload_user(Args);
Result<void> cmd_get_alias(Args);
Result<void> cmd_get_params(Args);
Result<void> cmd_get_fingerprint_count(Args);
Result<void> cmd_read_fingerprint_memory(Args);
Result<void> cmd_copy_fingerprint_memory(Args);
Result<void> cmd_compare_fingerprint_memory(Args);
Result<void> cmd_set_relay(Args);
Result<void> cmd_get_timezone(Args);
Result<void> cmd_get_lift_h(Args);
Result<void> cmd_get_holidays(Args);
Result<void> cmd_clear_user(Args);
Result<void> cmd_get_clock(Args);
Result<void> cmd_face_check(Args);
Result<void> cmd_face_copy(Args);
Result<void> cmd_face_delete(Args);
Result<void> cmd_get_clock_info(Args);
Result<void> cmd_sync_clock(Args);
Result<void> cmd_get_eeprom_h(Args);
Result<void> cmd_set_timezone_h(Args);
Result<void> cmd_get_user_h(Args);
Result<void> cmd_get_users_h(Args);
Result<void> cmd_clear_user_h(Args);
Result<void> cmd_h_selftest(Args);
Result<void> cmd_options_selftest(Args);

}  // namespace veko::cli
