// Database, import and installer subcommands: they work on the database file
// while the server is not running.
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/audit.h"
#include "core/text_units.h"
#include "auth/login_limits.h"
#include "auth/password.h"
#include "auth/permission_store.h"
#include "backup/snapshot.h"
#include "backup/update_settings.h"
#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "core/controller_args.h"
#include "core/device_key.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "db/people.h"
#include "event/receipts.h"
#include "event/roveva_events.h"
#include "event/transport_health.h"
#include "main/commands.h"
#include "protocol/events.h"
#include "protocol/frame.h"
#include "server/transport.h"

namespace veko::cli {
namespace {

// Left-aligns in a field of `width` characters (code points, not bytes).
std::string pad(std::string_view text, std::size_t width) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives one per
  // character. A three-character Chinese name is nine bytes but counts as 3, so a width of 8 adds
  // 5 spaces. Padding by byte length would add none and break the columns.
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(text);
  // The guard also keeps the unsigned subtraction from wrapping; text longer than the field is
  // printed whole, never cut.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// Turns SQL NULL into an empty string so that the listings below can print a row with unset
// columns instead of failing on it.
std::string text_or_empty(const db::Statement& st, int col) {
  return st.opt_text(col).value_or("");
}

// The column indexes passed to text_or_empty follow the SELECT list, so reordering the query means
// changing the lambda as well.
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

// Sorting newest first before the LIMIT is what makes these the latest 20 events; the newest is
// printed on top.
Result<void> print_recent_events(db::Connection& conn) {
  fmt::print("\n-- recent events --\n");
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT event_time, node, user_no, card_display, name_snapshot, "
                               "event_name,source_device\n"
                               "         FROM roveva_events ORDER BY event_time DESC LIMIT 20"));
  return st.each_row([](db::Statement& r) {
    // Rows without a source_device get a visible label rather than a blank, so a missing origin is
    // not mistaken for a formatting slip. This column is selected last but printed second.
    const std::string source = r.opt_text(6).value_or("來源端點未記錄");
    fmt::print("  {}  {} node{}  #{} {} {} {}\n", text_or_empty(r, 0), source, text_or_empty(r, 1),
               pad(text_or_empty(r, 2), 4), pad(text_or_empty(r, 3), 14),
               pad(text_or_empty(r, 4), 8), text_or_empty(r, 5));
  });
}

// ---- legacy 701 files ----

constexpr std::size_t kUserRecordBytes = 576;
// Both files are read as plain arrays of fixed-size records with no header, and a record's
// zero-based position is the number handed to the insert call. A wrong size here would shift every
// later record onto another number.
constexpr std::size_t kPunchRecordBytes = 48;

// Opens in binary mode because the records are raw bytes: newline translation on some platforms
// would change the length and move every offset after it. Failure to open and failure while
// reading are both reported with the path.
Result<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("無法讀取檔案 {}：{}", path, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return fail(fmt::format("無法讀取檔案 {}：{}", path, std::strerror(errno)));
  return bytes;
}

// Reads a little-endian 16-bit value: bytes 34 12 give 0x1234. The casts to unsigned char matter,
// since a signed char of 0x80 or more would be sign-extended and fill the upper bits. There is no
// bounds check, so the caller must guarantee that off + 1 lies inside the view.
std::uint16_t u16_at(std::string_view b, std::size_t off) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off]) |
                                    (static_cast<unsigned char>(b[off + 1]) << 8));
}

// UTF-16LE units up to the field width or the first zero unit; a lone surrogate
// becomes U+FFFD.
std::string utf16_field(std::string_view record, std::size_t offset, std::size_t width) {
  std::vector<std::uint16_t> units;
  // The width is in bytes, so a 40-byte field holds at most 20 units; the i + 1 test keeps an odd
  // last byte from being paired with the next field.
  for (std::size_t i = 0; i + 1 < width; i += 2) {
    const std::uint16_t u = u16_at(record, offset + i);
    if (u == 0) break;
    units.push_back(u);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    // A high surrogate is joined only with a low one directly after it; the size test comes first
    // so that units[i + 1] is never read past the end. For example D83D DE00 becomes 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // Steps over the low half, which would otherwise come round again as a lone surrogate and
      // add a stray U+FFFD.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Tags 0 and 0xFFFFFFFF have no printable card number and give an empty string; any other value is
// formatted by the protocol code.
std::string card_display_text(std::uint32_t tag) {
  if (tag == 0 || tag == 0xFFFFFFFF) return {};
  return protocol::card_site_code_text(tag);
}

struct LegacyUser {
  std::uint32_t card_tag = 0;
  std::uint16_t pin = 0;
  bool in_use = false;
  std::string emp_id, name, alias;
  std::uint8_t dept1 = 0, dept2 = 0;

  // Decides whether a slot holds a person. A card or a name is enough by itself, while a PIN
  // counts only with the in-use flag: PIN 1234 with no card and no name is skipped if the flag is
  // clear.
  bool imported() const { return card_tag != 0 || !name.empty() || (pin != 0 && in_use); }
};

// Offsets are fixed positions within one record, so the view must cover a whole record, as the
// import loop ensures.
LegacyUser decode_user_record(std::string_view r) {
  LegacyUser u;
  u.pin = u16_at(r, 0);
  // The tag is stored in two separate halves, the high word at byte 12 and the low word at byte 2:
  // 0x0001 and 0x0002 there combine to 0x00010002. The widening cast comes before the shift so the
  // high half is not lost.
  u.card_tag = (std::uint32_t(u16_at(r, 12)) << 16) | u16_at(r, 2);
  u.in_use = (static_cast<unsigned char>(r[5]) & 0x80) != 0;
  u.emp_id = utf16_field(r, 16, 40);
  u.name = utf16_field(r, 56, 76);
  u.dept1 = static_cast<std::uint8_t>(r[129]);
  u.dept2 = static_cast<std::uint8_t>(r[130]);
  u.alias = utf16_field(r, 204, 76);
  return u;
}

// The punch date of a daily file named YYYYMMDD.dut, refused unless it is a real day.
Result<std::string> punch_file_date(const std::string& path) {
  const std::string stem = std::filesystem::path(path).stem().string();
  // This test also protects the substr calls below, which would throw on a stem shorter than their
  // start positions; a failed test leaves the date empty.
  const bool digits = stem.size() == 8 && std::all_of(stem.begin(), stem.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  const std::string date =
      digits ? fmt::format("{}-{}-{}", stem.substr(0, 4), stem.substr(4, 2), stem.substr(6, 2))
             : "";
  // A month 13 would reach every attendance computation that reads punches.
  if (!digits || !parse_ymd(date)) return fail("檔名非 YYYYMMDD.dut，無法取得日期");
  return date;
}

// ---- reset-admin ----

// Turns terminal echo off for its lifetime when standard input is a terminal.
class EchoOff {
 public:
  EchoOff() {
    // With piped input, or if the settings cannot be read, active_ stays false and the destructor
    // leaves the terminal alone.
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW keeps what was already typed; a flush would swallow it and leave
    // the prompt waiting for a line that never comes.
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  // Restores the exact settings saved by the constructor, on every way out of the scope.
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    // The Enter that ended the password was not echoed, so the cursor is still on the prompt's
    // line; this moves later output to a new one.
    fmt::print(stderr, "\n");
  }
  // A copy would restore the terminal a second time, possibly while another instance still has
  // echo off.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  // Set only once echo has really been turned off, so saved_ is never written back without having
  // been filled.
  bool active_ = false;
};

// Prompts on stderr, which keeps stdout for the command's result. End of input yields an empty
// string, and the length named in the prompt is not checked here.
std::string read_password_line() {
  std::string line;
  {
    // Echo goes off before the prompt, so nothing typed after it can show.
    EchoOff quiet;
    fmt::print(stderr, "請輸入新登入密碼（至少 12 字元），按 Enter：\n");
    std::fflush(stderr);
    // getline drops the newline but keeps a carriage return from CRLF input; the loop below strips
    // it, since it would otherwise become part of the password.
    std::getline(std::cin, line);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Creates the account or takes over an existing one, then removes what was tied to its earlier
// use: sessions, push subscriptions and links to people. It expects a checked login name and a
// finished hash.
Result<void> reset_admin_account(db::Connection& conn, const std::string& login,
                                 const std::string& hash) {
  // Immediate mode takes SQLite's write lock at the start, so a competing writer shows up here and
  // not halfway through the changes.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(conn.execute(
      "INSERT INTO auth_accounts(username,password_hash,role,enabled) VALUES(?1,?2,'admin',1) "
      "ON CONFLICT(username) DO UPDATE SET password_hash=excluded.password_hash,role='admin',"
      "enabled=1",
      login, hash));
  // The id is looked up by name because the upsert may have updated an existing row, in which case
  // no new row id was produced.
  VEKO_TRY_ASSIGN(auto id, conn.query_value<std::int64_t>(
                               "SELECT id FROM auth_accounts WHERE username=?1", login));
  VEKO_TRY(auth::ensure_super_admin_group(conn, id));
  VEKO_TRY(conn.execute("DELETE FROM auth_sessions WHERE account_id=?1", id));
  VEKO_TRY(db::delete_push_subscriptions(conn, id));
  VEKO_TRY(conn.execute("DELETE FROM auth_account_people WHERE account_id=?1", id));
  VEKO_TRY(conn.execute("DELETE FROM approval_people WHERE account_id=?1", id));
  // The same "user:" plus login string keys both the login limit and the audit entry.
  const std::string principal = fmt::format("user:{}", login);
  VEKO_TRY(auth::clear_login_limit(conn, principal));
  // Written inside the transaction and before the commit: if the audit entry fails, the function
  // returns without committing the reset.
  VEKO_TRY(auth::write_audit(conn, std::nullopt, "host_reset_admin", principal, "ok"));
  return tx.commit();
}

}  // namespace

// Walks the file record by record; the loop condition needs a full record, so a shorter tail is
// ignored. Skipped slots still advance the index, which keeps each remaining person on their own
// number.
Result<void> cmd_import_users(Args args) {
  VEKO_TRY_ASSIGN(auto conn, db::open_database(args[0]));
  VEKO_TRY_ASSIGN(const std::string bytes, read_whole_file(args[1]));
  std::size_t imported = 0;
  // No enclosing transaction: rows written before a failing one stay.
  for (std::size_t i = 0; (i + 1) * kUserRecordBytes <= bytes.size(); ++i) {
    const LegacyUser u =
        decode_user_record(std::string_view(bytes).substr(i * kUserRecordBytes, kUserRecordBytes));
    if (!u.imported()) continue;
    VEKO_TRY(db::insert_user(conn, static_cast<std::uint32_t>(i), u.card_tag,
                             card_display_text(u.card_tag), u.emp_id, u.name, u.alias, u.pin,
                             u.dept1, u.dept2));
    ++imported;
  }
  fmt::print("已匯入 {} 位使用者 -> {}\n", imported, args[0]);
  return {};
}
// The date comes from the file name, since the records hold only times, and a bad name is refused
// before any punch is written.
Result<void> cmd_import_punches(Args args) {
  VEKO_TRY_ASSIGN(auto conn, db::open_database(args[0]));
  VEKO_TRY_ASSIGN(const std::string date, punch_file_date(args[1]));
  VEKO_TRY_ASSIGN(const std::string bytes, read_whole_file(args[1]));
  std::size_t inserted = 0;
  // No enclosing transaction: punches written before a failing one stay.
  for (std::size_t i = 0; (i + 1) * kPunchRecordBytes <= bytes.size(); ++i) {
    const auto record = std::string_view(bytes).substr(i * kPunchRecordBytes, kPunchRecordBytes);
    for (std::size_t slot = 0; slot < 8; ++slot) {
      // Eight 16-bit slots start at byte 28; the last one occupies bytes 42 and 43, inside the
      // 48-byte record.
      const std::uint16_t minutes = u16_at(record, 28 + 2 * slot);
      // Values are minutes since midnight. Zero is treated as an empty slot and 1440 or more is
      // outside the day; 510 becomes 08:30.
      if (minutes == 0 || minutes >= 1440) continue;
      const std::string time = fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
      VEKO_TRY_ASSIGN(const bool added,
                      event::insert_punch(conn, static_cast<std::int64_t>(i), date, time, "dut"));
      // Counts only punches that insert_punch reports as added, so the printed total can be lower
      // than the number of filled slots.
      if (added) ++inserted;
    }
  }
  fmt::print("已匯入 {} 筆打卡（{}）-> {}\n", inserted, date, args[0]);
  return {};
}

// Polls one controller node a number of times and stores each reply. A fourth argument that does
// not parse is not an error: the count stays at 5.
Result<void> cmd_ingest(Args args) {
  std::uint64_t polls = 5;
  if (args.size() > 3) {
    if (auto v = parse_unsigned(args[3], UINT32_MAX)) polls = *v;
  }
  const std::string address = parse_controller_address(args[1]);
  VEKO_TRY_ASSIGN(const std::uint8_t node, parse_node_arg(args[2]));
  VEKO_TRY_ASSIGN(auto conn, db::open_database(args[0]));
  std::size_t added = 0;
  for (std::uint64_t round = 0; round < polls; ++round) {
    // Held for one round, covering both the exchange and the storing of its reply, then released
    // so that other holders of this address's lock can get in between polls.
    std::lock_guard lock(server::device_lock(address));
    const std::string key = device_key(address, node);
    auto reply = server::exchange(address, protocol::build_frame(node, 0x25));
    if (!reply) {
      // The exchange error is what the operator must see; its health row is best effort.
      (void)event::record_transport_health(conn, key, false, reply.error().message);
      // The first failed exchange ends the command; the remaining polls are not tried.
      return std::unexpected(reply.error());
    }
    VEKO_TRY_ASSIGN(const bool fresh, event::store_receipt(conn, address, node, *reply));
    VEKO_TRY(event::transport_failure_text(conn, key, !reply->empty()));
    // A reply that store_receipt does not report as new is neither counted nor announced, so the
    // total can be below the number of polls.
    if (fresh) {
      ++added;
      fmt::print("  + {}@{} 事件已落盤\n", address, node);
    }
  }
  fmt::print("輪詢 {} 次，新增 {} 筆事件（唯讀；未移除控制器緩衝）\n", polls, added);
  return {};
}

// Prints the totals first, because the event list below them is cut to 20 rows.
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
  // Every state other than 'verified' blocks removal, so a state added later blocks it too unless
  // this query is changed.
  VEKO_TRY_ASSIGN(auto open, conn.query_value<std::int64_t>(
                                 "SELECT COUNT(*) FROM pending_clear WHERE state!='verified'"));
  if (open > 0)
    return fail(fmt::format("仍有 {} 筆卡機撤權尚未讀回核對；請先完成核對後再移除。", open));
  fmt::print("沒有待核對的卡機撤權，可以安全移除服務。\n");
  return {};
}

// Checks the version before opening the database, so a malformed one changes nothing; the text is
// then stored as given.
Result<void> cmd_update_block(Args args) {
  if (!backup::parse_version(args[1])) return fail(fmt::format("版本格式不正確：{}", args[1]));
  VEKO_TRY_ASSIGN(auto conn, backup::open_database_direct(args[0]));
  return backup::write_update_setting(conn, "update_blocked_version", args[1]);
}

// Sets or clears the end of the probation period. The argument combination is checked before the
// database is opened, and args[1] must be present.
Result<void> cmd_installer_probation(Args args) {
  const std::string& action = args[1];
  const bool has_seconds = args.size() > 2;
  if (action == "set" && !has_seconds) return fail("set 需要指定秒數");
  if (action == "clear" && has_seconds) return fail("clear 不接受秒數");
  if (action != "set" && action != "clear") return fail("動作須為 set 或 clear");

  std::uint64_t seconds = 0;
  if (action == "set") {
    VEKO_TRY_ASSIGN(seconds, parse_unsigned(args[2], UINT64_MAX));
  }
  VEKO_TRY_ASSIGN(auto conn, backup::open_database_direct(args[0]));
  if (action == "clear") {
    VEKO_TRY(conn.execute("DELETE FROM app_settings WHERE key='update_probation_until'"));
    // Must return before the range check below, because seconds is still 0 for clear and would be
    // refused.
    return {};
  }
  // Both limits are accepted. Checking before the conversion to a signed type also keeps a huge
  // count from turning negative.
  if (seconds < 30 || seconds > 3600) return fail("安裝升級 probation 須為 30～3600 秒");
  // Stores an absolute Unix time, not a duration: 600 seconds set at time 1000 is saved as 1600.
  const auto until = clock().now_unix_seconds() + static_cast<std::int64_t>(seconds);
  return backup::write_update_setting(conn, "update_probation_until", std::to_string(until));
}

Result<void> cmd_restore_snapshot(Args args) {
  return backup::restore_snapshot_file(args[1], args[2]);
}

// Refuses the backup while queue advances remain unresolved. The inner block ends the read-only
// connection's lifetime before the snapshot begins.
Result<void> cmd_deployment_backup(Args args) {
  {
    VEKO_TRY_ASSIGN(auto conn, backup::open_database_read_only(args[0]));
    VEKO_TRY_ASSIGN(
        bool has_table,
        conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                               "AND name='queue_advances')"));
    std::int64_t unresolved = 0;
    // A database without this table has nothing to check and counts as 0; querying it anyway would
    // fail.
    if (has_table) {
      bool has_send_started = false;
      VEKO_TRY_ASSIGN(auto st, conn.prepare("PRAGMA table_info(queue_advances)"));
      VEKO_TRY(
          st.each_row([&](db::Statement& r) { has_send_started |= r.text(1) == "send_started"; }));
      // With the send_started column, a row still 'prepared' and not started is known to be unsent
      // and does not block. Without the column that cannot be told, so every 'prepared' row
      // counts. Two such rows, one started, give 1 with the column and 2 without.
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

// Opens the database before prompting, so an unusable file is reported before a password is typed.
// Hashing finishes before reset_admin_account takes the write lock, which keeps that lock short.
Result<void> cmd_reset_admin(Args args) {
  if (!std::filesystem::exists(args[0]))
    return fail(fmt::format("找不到資料庫 {}，不建立新檔", args[0]));
  VEKO_TRY_ASSIGN(auto conn, db::open_database(args[0]));
  const std::string password = read_password_line();
  VEKO_TRY_ASSIGN(const std::string login, auth::check_login_name(args[1]));
  VEKO_TRY_ASSIGN(const std::string hash, auth::hash_password(password));
  VEKO_TRY(reset_admin_account(conn, login, hash));
  fmt::print("已重設管理者 {}：已啟用、原登入已撤銷、登入限制已解除\n", login);
  return {};
}

}  // namespace veko::cli
