// Database, import and installer subcommands: they work on the database file
// while the server is not running.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "backup/snapshot.h"
#include "backup/update_settings.h"
#include "clock/clock.h"
#include "db/open.h"
#include "main/commands.h"

namespace veko::cli {
namespace {

// Left-aligns in a field of `width` characters (code points, not bytes).
std::string pad(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string text_or_empty(const db::Statement& st, int col) {
  return st.opt_text(col).value_or("");
}

Result<void> print_users(db::Connection& conn) {
  fmt::print("\n-- users --\n");
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT user_no, card_display, emp_id, name FROM users ORDER BY user_no"));
  return st.each_row([](db::Statement& r) {
    fmt::print("  #{} {} {} {}\n", pad(text_or_empty(r, 0), 4), pad(text_or_empty(r, 1), 14),
               pad(text_or_empty(r, 2), 6), text_or_empty(r, 3));
  });
}

Result<void> print_recent_events(db::Connection& conn) {
  fmt::print("\n-- recent events --\n");
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT event_time, node, user_no, card_display, name_snapshot, "
                               "event_name,source_device\n"
                               "         FROM roveva_events ORDER BY event_time DESC LIMIT 20"));
  return st.each_row([](db::Statement& r) {
    const std::string source = r.opt_text(6).value_or("來源端點未記錄");
    fmt::print("  {}  {} node{}  #{} {} {} {}\n", text_or_empty(r, 0), source, text_or_empty(r, 1),
               pad(text_or_empty(r, 2), 4), pad(text_or_empty(r, 3), 14),
               pad(text_or_empty(r, 4), 8), text_or_empty(r, 5));
  });
}

// Whole unsigned decimal number; a leading "+" is accepted.
Result<std::uint64_t> parse_seconds(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != end)
    return fail(fmt::format("秒數須為整數：{}", text));
  if (ec == std::errc::result_out_of_range) return fail(fmt::format("秒數太大：{}", text));
  return v;
}

}  // namespace

Result<void> cmd_import_users(Args) {
  return std::unexpected(not_yet_available("import-users"));
}
Result<void> cmd_import_punches(Args) {
  return std::unexpected(not_yet_available("import-punches"));
}
Result<void> cmd_ingest(Args) {
  return std::unexpected(not_yet_available("ingest"));
}

Result<void> cmd_show(Args args) {
  VEKO_TRY_ASSIGN(auto conn, db::open_database(args[0]));
  VEKO_TRY_ASSIGN(auto users, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users"));
  VEKO_TRY_ASSIGN(auto events,
                  conn.query_value<std::int64_t>("SELECT COUNT(*) FROM roveva_events"));
  fmt::print("users: {}   events: {}\n", users, events);
  VEKO_TRY(print_users(conn));
  return print_recent_events(conn);
}

Result<void> cmd_uninstall_check(Args args) {
  // Read-only: checking before removal must not leave a new database behind.
  VEKO_TRY_ASSIGN(auto conn, backup::open_database_read_only(args[0]));
  VEKO_TRY_ASSIGN(auto open, conn.query_value<std::int64_t>(
                                 "SELECT COUNT(*) FROM pending_clear WHERE state!='verified'"));
  if (open > 0)
    return fail(fmt::format("仍有 {} 筆卡機撤權尚未讀回核對；請先完成核對後再移除。", open));
  fmt::print("沒有待核對的卡機撤權，可以安全移除服務。\n");
  return {};
}

Result<void> cmd_update_block(Args args) {
  if (!backup::parse_version(args[1])) return fail(fmt::format("版本格式不正確：{}", args[1]));
  VEKO_TRY_ASSIGN(auto conn, backup::open_database_direct(args[0]));
  return backup::write_update_setting(conn, "update_blocked_version", args[1]);
}

Result<void> cmd_installer_probation(Args args) {
  const std::string& action = args[1];
  const bool has_seconds = args.size() > 2;
  if (action == "set" && !has_seconds) return fail("set 需要指定秒數");
  if (action == "clear" && has_seconds) return fail("clear 不接受秒數");
  if (action != "set" && action != "clear") return fail("動作須為 set 或 clear");

  std::uint64_t seconds = 0;
  if (action == "set") {
    VEKO_TRY_ASSIGN(seconds, parse_seconds(args[2]));
  }
  VEKO_TRY_ASSIGN(auto conn, backup::open_database_direct(args[0]));
  if (action == "clear") {
    VEKO_TRY(conn.execute("DELETE FROM app_settings WHERE key='update_probation_until'"));
    return {};
  }
  if (seconds < 30 || seconds > 3600) return fail("安裝升級 probation 須為 30～3600 秒");
  const auto until = clock().now_unix_seconds() + static_cast<std::int64_t>(seconds);
  return backup::write_update_setting(conn, "update_probation_until", std::to_string(until));
}

Result<void> cmd_restore_snapshot(Args args) {
  return backup::restore_snapshot_file(args[1], args[2]);
}

Result<void> cmd_deployment_backup(Args args) {
  {
    VEKO_TRY_ASSIGN(auto conn, backup::open_database_read_only(args[0]));
    VEKO_TRY_ASSIGN(
        bool has_table,
        conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                               "AND name='queue_advances')"));
    std::int64_t unresolved = 0;
    if (has_table) {
      bool has_send_started = false;
      VEKO_TRY_ASSIGN(auto st, conn.prepare("PRAGMA table_info(queue_advances)"));
      VEKO_TRY(
          st.each_row([&](db::Statement& r) { has_send_started |= r.text(1) == "send_started"; }));
      const char* sql =
          has_send_started
              ? "SELECT COUNT(*) FROM queue_advances WHERE state NOT IN ('confirmed','abandoned') "
                "AND NOT (state='prepared' AND send_started=0)"
              : "SELECT COUNT(*) FROM queue_advances WHERE state NOT IN ('confirmed','abandoned')";
      VEKO_TRY_ASSIGN(unresolved, conn.query_value<std::int64_t>(sql));
    }
    if (unresolved > 0)
      return fail(
          fmt::format("有 {} 筆可能已送出的卡機事件移除尚未核對；拒絕建立部署備份", unresolved));
  }
  return backup::snapshot_database(args[0], args[1]);
}

Result<void> cmd_reset_admin(Args) {
  return std::unexpected(not_yet_available("reset-admin"));
}

}  // namespace veko::cli
