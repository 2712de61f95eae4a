/*
 * Runs the command words that work on a database file and compares status, stdout and stderr as
 * exact text. raw_db() builds a small database for a case or adds rows to one the program has
 * made, check() runs the program, and setting() or a read-only connection then looks at what was
 * stored. Byte builders further down write legacy 701 import files, a simulated controller feeds
 * ingest, and a pseudo-terminal takes the place of a user typing a password. Each test works in
 * its own temporary directory, and several check that a refused command leaves no file or row
 * behind.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "backup/snapshot.h"
#include "db/raw_db.h"
#include "db/sqlite.h"
#include "event/event_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace veko {
namespace {
namespace fs = std::filesystem;

// Creates the file if needed and runs the script on it. Callers here drop the returned connection
// at the end of the statement, so the test does not hold it while the program runs.
db::Connection raw_db(const std::string& path, const std::string& ddl) {
  auto conn = backup::open_database_direct(path);
  EXPECT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE(conn->exec_script(ddl)) << ddl;
  return std::move(*conn);
}

std::string setting(const std::string& path, const std::string& key) {
  auto conn = backup::open_database_read_only(path);
  // Errors come back in angle brackets as well, so a comparison fails with the message in view and
  // an unreadable database is not taken for a missing key.
  if (!conn) return "<" + conn.error().message + ">";
  auto v = conn->query_optional<std::string>("SELECT value FROM app_settings WHERE key=?1", key);
  if (!v) return "<" + v.error().message + ">";
  return v->value_or("<absent>");
}

constexpr const char* kSettingsDdl =
    "CREATE TABLE app_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

struct Expect {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void check(const Expect& e) {
  auto r = test::run_veko(e.args);
  std::string line;
  for (const auto& a : e.args) line += a + " ";
  EXPECT_EQ(r.status, e.status) << line;
  EXPECT_EQ(r.out, e.out) << line;
  EXPECT_EQ(r.err, e.err) << line;
}

TEST(UninstallCheck, CountsUnverifiedRevocationsAndNeverCreatesAFile) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  const auto missing = dir.file("missing.db");
  raw_db(db,
         "CREATE TABLE pending_clear(person_id INTEGER NOT NULL, user_no INTEGER NOT NULL,"
         "device_key TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending');"
         "INSERT INTO pending_clear VALUES(1,1,'a','verified');");
  check({{"uninstall-check", db}, 0, "沒有待核對的卡機撤權，可以安全移除服務。\n", ""});

  // Both pending and sent count as open, which makes 2 of the three rows; verified does not count.
  raw_db(db, "INSERT INTO pending_clear VALUES(2,2,'a','pending'),(3,3,'b','sent');");
  check({{"uninstall-check", db},
         1,
         "",
         "錯誤: 仍有 2 筆卡機撤權尚未讀回核對；請先完成核對後再移除。\n"});

  auto r = test::run_veko({"uninstall-check", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("錯誤: 無法唯讀開啟資料庫：")) << r.err;
  EXPECT_FALSE(fs::exists(missing)) << "the check must leave no database behind";

  // A database without the table is an error, not a count of zero, so it cannot pass for one with
  // nothing left to verify.
  raw_db(dir.file("empty.db"), "");
  r = test::run_veko({"uninstall-check", dir.file("empty.db")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "錯誤: no such table: pending_clear\n");
}

TEST(UpdateBlock, StoresAValidVersionOnly) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  raw_db(db, kSettingsDdl);
  check({{"update-block", db, "1.2"}, 1, "", "錯誤: 版本格式不正確：1.2\n"});
  EXPECT_EQ(setting(db, "update_blocked_version"), "<absent>");
  check({{"update-block", db, "0.2.271"}, 0, "", ""});
  check({{"update-block", db, "0.2.272"}, 0, "", ""});
  EXPECT_EQ(setting(db, "update_blocked_version"), "0.2.272");
}

TEST(InstallerProbation, ArgumentsRangeAndStoredDeadline) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  raw_db(db, kSettingsDdl);
  // 29 and 3601 lie just outside the allowed 30 to 3600. The minus sign and the inner blank fail
  // as digits, and the long number fails for its size before the range is looked at.
  const Expect refusals[] = {
      {{"installer-probation", db, "set"}, 1, "", "錯誤: set 需要指定秒數\n"},
      {{"installer-probation", db, "clear", "30"}, 1, "", "錯誤: clear 不接受秒數\n"},
      {{"installer-probation", db, "hold", "30"}, 1, "", "錯誤: 動作須為 set 或 clear\n"},
      {{"installer-probation", db, "set", "29"},
       1,
       "",
       "錯誤: 安裝升級 probation 須為 30～3600 秒\n"},
      {{"installer-probation", db, "set", "3601"},
       1,
       "",
       "錯誤: 安裝升級 probation 須為 30～3600 秒\n"},
      {{"installer-probation", db, "set", "-30"}, 1, "", "錯誤: invalid digit found in string\n"},
      {{"installer-probation", db, "set", "3 0"}, 1, "", "錯誤: invalid digit found in string\n"},
      {{"installer-probation", db, "set", "99999999999999999999"},
       1,
       "",
       "錯誤: number too large to fit in target type\n"},
  };
  for (const auto& e : refusals) check(e);
  EXPECT_EQ(setting(db, "update_probation_until"), "<absent>");

  // Both ends of the range are accepted, and so is a leading plus sign.
  for (const char* seconds : {"30", "+3600"}) {
    // The program reads the clock itself, so the stored deadline is bracketed: it must lie between
    // the time before the run and the time after it, each with the seconds added.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    check({{"installer-probation", db, "set", seconds}, 0, "", ""});
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto stored = std::stoll(setting(db, "update_probation_until"));
    const long long add = std::stoll(seconds);
    EXPECT_GE(stored, before + add) << seconds;
    EXPECT_LE(stored, after + add) << seconds;
  }
  check({{"installer-probation", db, "clear"}, 0, "", ""});
  EXPECT_EQ(setting(db, "update_probation_until"), "<absent>");
}

TEST(DeploymentBackup, RefusesWhileAnEventRemovalIsInDoubt) {
  // A snapshot must pass the backup check: the tables a restore needs.
  const std::string required = "CREATE TABLE users(x); CREATE TABLE auth_accounts(x); CREATE TABLE migration_backups(x);";
  // An empty err stands for success; the loop derives the expected status and the existence of the
  // output file from it. A removal is in doubt when it is neither confirmed nor abandoned and
  // send_started is set. The databases with such removals lack the required tables, so their error
  // also shows that this check comes before the table check.
  struct Case {
    std::string ddl;
    std::string err;
  } cases[] = {
      {required + "CREATE TABLE t(x);", ""},
      {"CREATE TABLE t(x);", "錯誤: 備份缺少 Veko Roveva 必要資料表「users」，不支援載入或還原\n"},
      {required + "CREATE TABLE queue_advances(id INTEGER PRIMARY KEY, state TEXT, send_started INTEGER);"
       "INSERT INTO queue_advances(state,send_started) VALUES('confirmed',1),('abandoned',1),"
       "('prepared',0);",
       ""},
      {"CREATE TABLE queue_advances(id INTEGER PRIMARY KEY, state TEXT, send_started INTEGER);"
       "INSERT INTO queue_advances(state,send_started) VALUES('prepared',1),('inflight',1),"
       "('prepared',0);",
       "錯誤: 有 2 筆可能已送出的卡機事件移除尚未核對；拒絕建立部署備份\n"},
      // Before send_started existed every open advance counts.
      {"CREATE TABLE queue_advances(id INTEGER PRIMARY KEY, state TEXT);"
       "INSERT INTO queue_advances(state) VALUES('prepared'),('confirmed');",
       "錯誤: 有 1 筆可能已送出的卡機事件移除尚未核對；拒絕建立部署備份\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto db = dir.file("main.db");
    const auto out = dir.file("out.sqlite");
    raw_db(db, c.ddl);
    check({{"deployment-backup", db, out}, c.err.empty() ? 0 : 1, "", c.err});
    EXPECT_EQ(fs::exists(out), c.err.empty()) << c.ddl;
    if (c.err.empty()) {
      check(
          {{"deployment-backup", db, out}, 1, "", "錯誤: 備份目標已存在，拒絕覆寫：" + out + "\n"});
      auto copy = backup::open_database_read_only(out);
      ASSERT_TRUE(copy);
      EXPECT_TRUE(copy->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"));
    }
  }
  // A missing source must be reported and not created as an empty database.
  test::TempDir dir;
  auto r = test::run_veko({"deployment-backup", dir.file("none.db"), dir.file("out.sqlite")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("錯誤: 無法唯讀開啟資料庫：")) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("none.db")));
}

TEST(RestoreSnapshot, CopiesIntoPlaceAndRefusesAnExistingTarget) {
  test::TempDir dir;
  raw_db(dir.file("snap.sqlite"), "CREATE TABLE t(x); INSERT INTO t VALUES(42);");
  // The command succeeds although no file has the name given first; the snapshot and the target
  // come after it.
  check({{"restore-snapshot", "unused", dir.file("snap.sqlite"), dir.file("main.db")}, 0, "", ""});
  auto conn = backup::open_database_read_only(dir.file("main.db"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT x FROM t"), 42);
  check({{"restore-snapshot", "unused", dir.file("snap.sqlite"), dir.file("main.db")},
         1,
         "",
         "錯誤: 還原目標已存在，拒絕覆寫：" + dir.file("main.db") + "\n"});
  check({{"restore-snapshot", "unused", dir.file("gone.sqlite"), dir.file("other.db")},
         1,
         "",
         "錯誤: 無法開啟 SQLite 快照：unable to open database file\n"});
}

TEST(Show, CountsPersonsAndTheNewestEvents) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  // No file exists yet: show creates it with its tables, which is why the insert below needs no
  // DDL.
  check({{"show", db}, 0, "users: 0   events: 0\n\n-- users --\n\n-- recent events --\n", ""});
  // Person 12 and the second event leave columns NULL, to pin down how gaps are printed: blanks
  // for a person, a set text for a missing source.
  raw_db(db,
         "INSERT INTO users(user_no,card_display,emp_id,name) VALUES(7,'1:02345','E7','王小明'),"
         "(12,NULL,NULL,NULL);"
         "INSERT INTO roveva_events(node,event_time,user_no,card_display,name_snapshot,event_name,"
         "source_device) VALUES(1,'2025-03-01 "
         "08:00:00',7,'1:02345','王小明','刷卡開門','10.0.0.5:1621'),"
         "(2,'2025-03-01 09:00:00',0,'',NULL,'門開太久',NULL);");
  check({{"show", db},
         0,
         "users: 2   events: 2\n"
         "\n-- users --\n"
         "  #7    1:02345        E7     王小明\n"
         "  #12                         \n"
         "\n-- recent events --\n"
         "  2025-03-01 09:00:00  來源端點未記錄 node2  #0                            門開太久\n"
         "  2025-03-01 08:00:00  10.0.0.5:1621 node1  #7    1:02345        王小明      刷卡開門\n",
         ""});
}

// ---- legacy 701 fixtures ----

void put_u16(std::string& b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}

// UTF-8 text as UTF-16LE units into a field; raw units may follow.
void put_utf16(std::string& b, std::size_t off, std::u16string_view units) {
  // Units are copied as given, so a lone surrogate can be planted. No terminator is written and no
  // field end is checked; the zero-filled record ends the shorter texts.
  for (std::size_t i = 0; i < units.size(); ++i) put_u16(b, off + 2 * i, units[i]);
}

struct UserRecord {
  std::uint16_t pin = 0, card = 0, site = 0;
  bool in_use = false;
  std::u16string emp, name, alias;
  std::uint8_t dept1 = 0, dept2 = 0;
};

// Builds one 576-byte record with its fields at fixed offsets; bytes that are not set stay zero.
// The employee text starts at 16 and the name at 56, so the employee field has 40 bytes, room for
// 20 units.
std::string usr_record(const UserRecord& u) {
  std::string b(576, '\0');
  put_u16(b, 0, u.pin);
  put_u16(b, 2, u.card);
  b[5] = u.in_use ? '\x80' : '\0';
  put_u16(b, 12, u.site);
  put_utf16(b, 16, u.emp);
  put_utf16(b, 56, u.name);
  b[129] = static_cast<char>(u.dept1);
  b[130] = static_cast<char>(u.dept2);
  put_utf16(b, 204, u.alias);
  return b;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ImportUsers, DecodesRecordsAndSkipsUnusedOnes) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  std::u16string twenty(20, u'工');  // fills the employee field: no terminator inside it
  // Of the six whole records 0, 2, 4 and 5 are kept, and their position in the file becomes the
  // user number, gaps included. The tail holds nonzero bytes, so a reader that took it for a
  // record would import one more.
  std::string file = usr_record({1234, 2345, 1, false, u"E001", u"王小明", u"小明", 3, 4}) +
                     usr_record({}) +                                  // empty: skipped
                     usr_record({4321, 0, 0, true, u"", u"", u""}) +   // PIN in use: kept
                     usr_record({5555, 0, 0, false, u"", u"", u""}) +  // PIN alone: skipped
                     usr_record({0, 0xFFFF, 0xFFFF, false, twenty, u"訪客", u""}) +
                     usr_record({0, 7, 0, false, u"",
                                 std::u16string(u"A\xD800"
                                                u"B"),
                                 u""}) +
                     std::string(575, '\x01');  // a trailing part shorter than a record
  write_file(dir.file("Default.usr"), file);
  check(
      {{"import-users", db, dir.file("Default.usr")}, 0, "已匯入 4 位使用者 -> " + db + "\n", ""});

  auto c = backup::open_database_read_only(db);
  ASSERT_TRUE(c);
  // The card tag is site * 65536 + card: 1 * 65536 + 2345 = 67881. A tag of all ones has no
  // display text, and the lone surrogate D800 becomes U+FFFD, which is EF BF BD in UTF-8. The
  // literal is split before B because B would be read as another hex digit.
  EXPECT_EQ(test::rows_of(*c,
                          "SELECT user_no,card_tag,card_display,emp_id,name,alias,pin,dept1,dept2 "
                          "FROM users ORDER BY user_no"),
            "0|67881|1:02345|E001|王小明|小明|1234|3|4\n"
            "2|0|||||4321|0|0\n"
            "4|4294967295||" +
                std::string("工工工工工工工工工工工工工工工工工工工工") +
                "|訪客||0|0|0\n"
                "5|7|0:00007||A\xEF\xBF\xBD"
                "B||0|0|0\n");
}

TEST(ImportUsers, AThousandByteFileHoldsOneRecordAndMissingFilesFail) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  // 576 + 424 bytes make 1000; the second record is cut short and so is not imported.
  write_file(dir.file("a.usr"), usr_record({0, 1, 0, false, u"", u"甲", u""}) +
                                    usr_record({0, 2, 0, false, u"", u"乙", u""}).substr(0, 424));
  check({{"import-users", db, dir.file("a.usr")}, 0, "已匯入 1 位使用者 -> " + db + "\n", ""});
  check({{"import-users", db, dir.file("none.usr")},
         1,
         "",
         "錯誤: 無法讀取檔案 " + dir.file("none.usr") + "：No such file or directory\n"});
}

TEST(ResetAdmin, RecreatesAnEnabledAdministratorAndRevokesItsLogins) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  const std::string prompt = "請輸入新登入密碼（至少 12 字元），按 Enter：\n";
  // The error comes without the prompt: the database is looked for before a password is asked.
  check({{"reset-admin", db, "admin"}, 1, "", "錯誤: 找不到資料庫 " + db + "，不建立新檔\n"});
  EXPECT_FALSE(fs::exists(db)) << "reset-admin creates no database";

  ASSERT_EQ(test::run_veko({"init-db", db}).status, 0);
  // Account 3 gets a session, a push subscription, linked people, an approval entry and a login
  // limit. Account 4 gets a session and a limit of its own, to show that the reset reaches only
  // the named account.
  raw_db(db,
         "INSERT INTO auth_accounts(id,username,password_hash,role,enabled) "
         "VALUES(3,'Boss','x','viewer',0),(4,'other','y','viewer',1);"
         "INSERT INTO auth_sessions(token_hash,account_id,csrf,expires_at) "
         "VALUES(x'01',3,'c',9999999999),(x'02',4,'c',9999999999);"
         "INSERT INTO auth_push_subscriptions(account_id,endpoint,p256dh,auth) "
         "VALUES(3,'https://push.invalid/1','k','a');"
         "INSERT INTO auth_account_people(account_id,user_no) VALUES(3,9);"
         "INSERT INTO approval_people(account_id,user_no,mode) VALUES(3,9,'include');"
         "INSERT INTO auth_limits(principal,failures,window_start,blocked_until) "
         "VALUES('user:boss',5,0,9999999999),('user:other',5,0,9999999999);");

  struct Refusal {
    std::string account, input, err;
  } refusals[] = {
      {"boss", "short\n", "錯誤: 登入密碼至少 12 個字元，最多 128 bytes\n"},
      {"bad name!", "a long enough password\n",
       "錯誤: 登入帳號須為 1～80 個英數字，可含 . _ - @ +（例如 Email 或員工編號）\n"},
  };
  for (const auto& r : refusals) {
    auto out = test::run_veko({"reset-admin", db, r.account}, r.input);
    EXPECT_EQ(out.status, 1) << r.account;
    // The prompt is expected in both cases, so even a bad account name is reported only after it.
    EXPECT_EQ(out.err, prompt + r.err) << r.account;
  }

  // Piped input: the line ends are not part of the password.
  auto ok = test::run_veko({"reset-admin", db, "boss"}, "correct horse battery\r\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, prompt);
  EXPECT_EQ(ok.out, "已重設管理者 boss：已啟用、原登入已撤銷、登入限制已解除\n");

  auto c = backup::open_database_read_only(db);
  ASSERT_TRUE(c);
  // boss finds the stored Boss regardless of case: id and spelling stay, while role, enabled flag
  // and hash change. Account 4 is untouched. Only the first 10 characters of the hash are
  // compared, which name its algorithm, since the salted rest differs from run to run.
  EXPECT_EQ(test::rows_of(*c,
                          "SELECT id,username,role,enabled,substr(password_hash,1,10) FROM "
                          "auth_accounts ORDER BY id"),
            "3|Boss|admin|1|$argon2id$\n4|other|viewer|1|y\n");
  EXPECT_EQ(test::rows_of(*c, "SELECT account_id FROM auth_sessions"), "4\n");
  for (const char* t : {"auth_push_subscriptions", "auth_account_people", "approval_people"})
    EXPECT_EQ(*c->query_value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", t)), 0) << t;
  EXPECT_EQ(test::rows_of(*c, "SELECT principal FROM auth_limits"), "user:other\n");
  EXPECT_EQ(test::rows_of(*c,
                          "SELECT COALESCE(actor_id,'-'),action,target,outcome FROM auth_audit "
                          "WHERE action='host_reset_admin'"),
            "-|host_reset_admin|user:boss|ok\n");
  EXPECT_EQ(*c->query_value<std::int64_t>(
                "SELECT COUNT(*) FROM auth_account_groups ag JOIN auth_groups g ON "
                "g.id=ag.group_id WHERE ag.account_id=3 AND g.builtin='system'"),
            1);
}

// Runs the program on a pseudo-terminal, types `typed` and returns all it showed.
std::string run_on_terminal(const std::vector<std::string>& args, const std::string& typed) {
  int master = -1;
  // The child gets the new terminal as its standard streams with default settings, under which
  // typed text is echoed unless the program turns that off.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // execv takes char* without changing the strings, hence the casts. It returns only on failure;
    // _exit then ends the child without running the test program's exit handlers.
    std::vector<char*> argv{const_cast<char*>(VEKO_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown;
  bool typed_yet = false;
  char buf[512];
  for (;;) {
    // A program left waiting for input must fail the test, not hang it.
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(master, buf, sizeof buf);
    // When the program ends, read gives 0 or, on Linux, an error for the closed terminal; both
    // mean the end of the output.
    if (n <= 0) break;
    shown.append(buf, static_cast<std::size_t>(n));
    // Type only once the prompt is out, so echo is already off.
    if (!typed_yet && shown.find("按 Enter") != std::string::npos) {
      typed_yet = true;
      if (::write(master, typed.data(), typed.size()) < 0) break;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return shown;
}

TEST(ResetAdmin, ATerminalDoesNotEchoThePassword) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  ASSERT_EQ(test::run_veko({"init-db", db}).status, 0);
  const std::string shown = run_on_terminal({"reset-admin", db, "admin"}, "secret-pass-123\n");
  EXPECT_EQ(shown.find("secret-pass-123"), std::string::npos) << shown;
  // Success has to be checked too, or a program that stopped before reading would pass the echo
  // check.
  EXPECT_NE(shown.find("已重設管理者 admin"), std::string::npos) << shown;
}

// Builds a 48-byte record with its slots as 16-bit minutes of the day from offset 28 on. At most
// ten slots fit into the 20 bytes left there; slots not given stay 0.
std::string dut_record(std::initializer_list<std::uint16_t> slots) {
  std::string b(48, '\0');
  std::size_t i = 0;
  for (auto v : slots) put_u16(b, 28 + 2 * i++, v);
  return b;
}

TEST(ImportPunches, SlotsBecomePunchesOfTheFileDate) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  const auto file = dir.file("20240229.dut");
  // Minutes 1, 480 and 1439 give 00:01, 08:00 and 23:59. Zero is an empty slot, 1440 and 0xFFFF
  // lie past the day, and the second 480 is a duplicate, so with 600 in the next record four
  // punches remain. The 47-byte tail is too short for a record.
  write_file(file, dut_record({0, 1, 1439, 1440, 480, 480, 0xFFFF, 0}) + dut_record({600}) +
                       std::string(47, '\x01'));
  check({{"import-punches", db, file}, 0, "已匯入 4 筆打卡（2024-02-29）-> " + db + "\n", ""});
  check({{"import-punches", db, file}, 0, "已匯入 0 筆打卡（2024-02-29）-> " + db + "\n", ""});
  auto c = backup::open_database_read_only(db);
  ASSERT_TRUE(c);
  EXPECT_EQ(test::rows_of(*c, "SELECT user_no,date,time,source FROM punches ORDER BY user_no,time"),
            "0|2024-02-29|00:01|dut\n0|2024-02-29|08:00|dut\n0|2024-02-29|23:59|dut\n"
            "1|2024-02-29|10:00|dut\n");
}

TEST(ImportPunches, FileNameMustBeARealDate) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  // Seven digits, month 13, February 30, a letter among the digits, nine digits and no date at
  // all: each must be refused.
  for (const char* name : {"2025031.dut", "20251301.dut", "20250230.dut", "2025030a.dut",
                           "202503011.dut", "punches.dut"}) {
    write_file(dir.file(name), dut_record({480}));
    check({{"import-punches", db, dir.file(name)},
           1,
           "",
           "錯誤: 檔名非 YYYYMMDD.dut，無法取得日期\n"});
  }
  // The extension is not required; eight digits that form a real date are enough.
  write_file(dir.file("20250301"), dut_record({480}));
  check({{"import-punches", db, dir.file("20250301")},
         0,
         "已匯入 1 筆打卡（2025-03-01）-> " + db + "\n",
         ""});
}

TEST(Ingest, StoresTheHeadEventOnceAndNeverRemovesIt) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  sim::ControllerSim controller(sim::Series::E, 3);
  ASSERT_TRUE(controller.start());
  test::EventFields card_read;
  card_read.node = 3;
  controller.push_event(test::sim_event(card_read));
  const std::string address = controller.address();

  // The three reads see the same event, because 0x25 leaves it at the head: the first stores it
  // and the others only raise its seen_count, which reaches 8 after the five reads below.
  check({{"ingest", db, address, "3", "3"},
         0,
         "  + " + address + "@3 事件已落盤\n輪詢 3 次，新增 1 筆事件（唯讀；未移除控制器緩衝）\n",
         ""});
  EXPECT_EQ(controller.received_commands(), (std::vector<std::uint8_t>{0x25, 0x25, 0x25}));
  controller.clear_log();

  // An unreadable poll count means five reads.
  check({{"ingest", db, address, "3", "x"},
         0,
         "輪詢 5 次，新增 0 筆事件（唯讀；未移除控制器緩衝）\n",
         ""});
  EXPECT_EQ(controller.received_commands().size(), 5u);
  auto c = backup::open_database_read_only(db);
  ASSERT_TRUE(c);
  EXPECT_EQ(test::rows_of(*c, "SELECT requested_node,seen_count FROM event_receipts"), "3|8\n");
}

TEST(Ingest, AFailedExchangeIsRecordedAndEndsTheCommand) {
  test::TempDir dir;
  const auto db = dir.file("main.db");
  sim::ControllerSim controller(sim::Series::E, 1);
  ASSERT_TRUE(controller.start());
  const std::string address = controller.address();
  // The address is taken first, so that after the stop it names a port where the simulator no
  // longer answers.
  controller.stop();

  auto r = test::run_veko({"ingest", db, address, "1", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("錯誤: ")) << r.err;
  EXPECT_EQ(r.out, "");
  auto c = backup::open_database_read_only(db);
  ASSERT_TRUE(c);
  // The failure is recorded even though the command ends with status 1 and prints no summary.
  EXPECT_EQ(*c->query_value<std::int64_t>("SELECT COUNT(*) FROM event_transport_health"), 1);

  check({{"ingest", db, address, "256"},
         1,
         "",
         "錯誤: node 須為 0~255: number too large to fit in target type\n"});
}

}  // namespace
}  // namespace veko
