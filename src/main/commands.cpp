/*
 * Maps each subcommand word to its minimum argument count and its handler, and holds the usage
 * text and the shared argument check. run_command_line walks the table, passes the matching row's
 * minimum to need_args and only then calls the handler, so a handler may index that many arguments
 * without checking again. The usage text is written by hand apart from the table, which also has
 * words the text does not list, such as `get-user`; a new subcommand needs a row here and, if
 * users should see it, a usage line.
 */
#include "main/commands.h"

#include <array>

#include <fmt/format.h>

namespace veko::cli {

// The extern declaration in commands.h gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file. The text ends without a newline, which the
// printing code adds.
const std::string_view kUsage =
    "用法:\n"
    "  veko-access poll|events|status <ip[:port]> <node>\n"
    "  veko-access init-db <db>\n"
    "  veko-access import-users <db> <Default.usr>\n"
    "  veko-access import-punches <db> <YYYYMMDD.dut>\n"
    "  veko-access ingest <db> <ip[:port]> <node> [polls]\n"
    "  veko-access show <db>\n"
    "  veko-access serve <db> [127.0.0.1:port] [ip@node ...]   （未指定位址時用後台設定的連接埠，預設 7010）\n"
    "  veko-access service <db> [127.0.0.1:port]   （由 Windows 服務管理員啟動；安裝見 tools/install_service.ps1）\n"
    "  veko-access reset-admin <db> <帳號>（新密碼由標準輸入讀取）\n"
    "  veko-access get-user-h|clear-user-h <ip[:port]> <node> <位置>   （H 系列 AR-721H/727H）\n"
    "  veko-access get-lift-h <ip[:port]> <node> <起始位置> [人數]   （唯讀：H 系列電梯樓層）\n"
    "  veko-access get-clock <ip[:port]> <node>\n"
    "  veko-access get-clock-info <ip[:port]> <node>   （唯讀讀取時鐘回覆內的韌體／型別欄位）\n"
    "  veko-access sync-clock <ip[:port]> <node> [偏移秒數]   （以主機時間校時，會寫入卡機；偏移僅供驗證）\n"
    "  veko-access deployment-backup <db> <output.sqlite>   （需先停止服務）\n"
    "  veko-access uninstall-check <db>   （檢查未核對的卡機撤權）\n"
    "  veko-access face-check <ip[:port]> <node> <位置> [FxL]   （唯讀：讀臉部資料並與 701 檔比對）\n"
    "  veko-access face-copy|face-delete ...   （測試用，會寫入卡機）\n"
    "  veko-access build-info";

Result<void> need_args(Args args, std::size_t n) {
  // Only too few arguments fail. `serve` alone has 0 of 1 and gets the usage text, while surplus
  // arguments pass through for the handler to read or ignore.
  if (args.size() < n) return fail(fmt::format("參數不足\n{}", kUsage));
  return {};
}

Error not_yet_available(std::string_view word) {
  // The second field is a fixed code, separate from the message shown to the user.
  return Error{fmt::format("「{}」功能尚未提供", word), "not_available"};
}

namespace {
// Counts leave out the subcommand word itself: `ingest` needs 3, for database, address and node,
// and its optional poll count is left to the handler. Lookup stops at the first equal word, so a
// second row with the same word would not be reached. The array size is deduced from the rows.
constexpr std::array kTable = {
    Subcommand{"poll", 2, cmd_poll},
    Subcommand{"events", 2, cmd_events},
    Subcommand{"status", 2, cmd_status},
    Subcommand{"init-db", 1, cmd_init_db},
    Subcommand{"import-users", 2, cmd_import_users},
    Subcommand{"import-punches", 2, cmd_import_punches},
    Subcommand{"ingest", 3, cmd_ingest},
    Subcommand{"show", 1, cmd_show},
    Subcommand{"uninstall-check", 1, cmd_uninstall_check},
    Subcommand{"update-block", 2, cmd_update_block},
    Subcommand{"installer-probation", 2, cmd_installer_probation},
    Subcommand{"restore-snapshot", 3, cmd_restore_snapshot},
    Subcommand{"deployment-backup", 2, cmd_deployment_backup},
    Subcommand{"get-user", 3, cmd_get_user},
    Subcommand{"set-user", 5, cmd_set_user},
    Subcommand{"set-doors", 4, cmd_set_doors},
    Subcommand{"upload-user", 6, cmd_upload_user},
    Subcommand{"get-alias", 3, cmd_get_alias},
    Subcommand{"get-params", 2, cmd_get_params},
    Subcommand{"get-fingerprint-count", 2, cmd_get_fingerprint_count},
    Subcommand{"read-fingerprint-memory", 3, cmd_read_fingerprint_memory},
    Subcommand{"copy-fingerprint-memory", 4, cmd_copy_fingerprint_memory},
    Subcommand{"compare-fingerprint-memory", 4, cmd_compare_fingerprint_memory},
    Subcommand{"set-relay", 6, cmd_set_relay},
    Subcommand{"get-timezone", 3, cmd_get_timezone},
    Subcommand{"get-lift-h", 3, cmd_get_lift_h},
    Subcommand{"get-holidays", 2, cmd_get_holidays},
    Subcommand{"clear-user", 3, cmd_clear_user},
    Subcommand{"get-clock", 2, cmd_get_clock},
    Subcommand{"face-check", 3, cmd_face_check},
    Subcommand{"face-copy", 4, cmd_face_copy},
    Subcommand{"face-delete", 3, cmd_face_delete},
    Subcommand{"get-clock-info", 2, cmd_get_clock_info},
    Subcommand{"sync-clock", 2, cmd_sync_clock},
    Subcommand{"get-eeprom-h", 4, cmd_get_eeprom_h},
    Subcommand{"set-timezone-h", 5, cmd_set_timezone_h},
    Subcommand{"get-user-h", 3, cmd_get_user_h},
    Subcommand{"get-users-h", 4, cmd_get_users_h},
    Subcommand{"clear-user-h", 3, cmd_clear_user_h},
    Subcommand{"h-selftest", 2, cmd_h_selftest},
    Subcommand{"options-selftest", 2, cmd_options_selftest},
    Subcommand{"reset-admin", 2, cmd_reset_admin},
    Subcommand{"serve", 1, cmd_serve},
    Subcommand{"version", 0, cmd_version},
    Subcommand{"build-info", 0, cmd_build_info},
    Subcommand{"update-apply", 4, cmd_update_apply},
};
}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Subcommand> subcommands() { return kTable; }

}  // namespace veko::cli
