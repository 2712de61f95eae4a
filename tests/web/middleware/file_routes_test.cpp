// Uploads, downloads and the 701 collection hold through the real local router,
// signed in as the first administrator; the backup round trip goes through curl.
#include "web/middleware/file_routes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "backup/snapshot.h"
#include "event/launcher.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "db/settings.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/http/tunnel.h"
#include "support/temp_dir.h"

namespace veko::web {
namespace {

using test::RawResponse;

// Collects what a shell command prints. The exit code is dropped, and a command that can't be
// started gives "", so callers judge by the text alone. fgets and += work on C strings, which
// suits text output but not binary data; downloads therefore go to a file.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof(buf), p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// Binary mode keeps the bytes exact for comparisons. A file that can't be opened reads as "", the
// same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs each test against its own server and database with an administrator already signed in.
// Requests go through send or curl, which carry the same session, while db and count look at the
// database file directly to confirm what a request left behind.
class FileRoutes : public ::testing::Test {
 protected:
  // Setup is sent while cookie and csrf are still empty, so headers leaves both out. The answer's
  // cookie is cut at the first ';' to drop its attributes, and the next request uses it to fetch
  // the CSRF token.
  void SetUp() override {
    const RawResponse setup = send("POST", "/api/auth/setup", "username=boss&password=first-admin-pass&email=");
    ASSERT_EQ(setup.status, "200 OK") << setup.body;
    const std::string set = setup.header("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
    const RawResponse me = send("GET", "/api/auth/me");
    const auto at = me.body.find("\"csrf\":\"");
    ASSERT_NE(at, std::string::npos) << me.body;
    // The marker "csrf":" is 8 characters long, so the token starts at at + 8 and runs to the next
    // quote.
    csrf = me.body.substr(at + 8, me.body.find('"', at + 8) - at - 8);
  }
  // Cookie and token are added once they are known, which lets the same helper serve requests
  // before and after sign-in.
  std::string headers(std::string_view extra = {}) const {
    std::string h = fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port());
    if (!cookie.empty()) h += "Cookie: " + cookie + "\r\n";
    if (!csrf.empty()) h += "X-CSRF-Token: " + csrf + "\r\n";
    return h + std::string(extra);
  }
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view extra = {}) {
    return test::exchange(server.port(), test::simple_request(method, target, server.port(), headers(extra), body));
  }
  // Error text is merged into the result by 2>&1, and -sS hides the progress meter but not errors.
  // A transfer written to a file with -o therefore returns "" when curl has nothing to report. The
  // arguments pass through a shell, so callers quote paths and URLs that need it.
  std::string curl(const std::string& args) {
    return run(fmt::format("curl -sS --max-time 30 -H 'Origin: http://127.0.0.1:{0}' -H 'Cookie: {1}' "
                           "-H 'X-CSRF-Token: {2}' {3} 2>&1",
                           server.port(), cookie, csrf, args));
  }
  std::string url(std::string_view target) const { return fmt::format("http://127.0.0.1:{}{}", server.port(), target); }
  // Opens a separate connection to the server's database file. The method shares its name with the
  // namespace, but a name before :: is looked up among namespaces and types, so db::open_database
  // still resolves.
  db::Connection db() {
    auto c = db::open_database(server.database_path());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // A failed query gives -1, so it can't pass for an expected count of 0.
  std::int64_t count(const std::string& sql) { return db().query_value<std::int64_t>(sql).value_or(-1); }

  test::TestServer server;
  test::TempDir dir;
  std::string cookie, csrf;
};

TEST_F(FileRoutes, UploadedSnapshotBecomesARestorePointAndDownloadsByteEqual) {
  // A snapshot of the server's own database serves as the upload, which gives the import a real
  // database with the right tables.
  const std::string copy = dir.file("copy.sqlite");
  ASSERT_TRUE(backup::snapshot_database(server.database_path(), copy));
  // "備份 1.sqlite", percent-encoded as the browser sends it.
  const std::string answer =
      curl(fmt::format("--data-binary '@{}' -H 'Content-Type: application/octet-stream' "
                       "-H 'X-Backup-Filename: %E5%82%99%E4%BB%BD%201%3F.sqlite' {}",
                       copy, url("/api/legacy/backups/import")));
  EXPECT_EQ(answer,
            R"({"ok":true,"msg":"外部備份已載入並通過 SQLite 完整性檢查，還原點 #1。目前資料沒有變更；請在清單確認後，再明確選擇「完整還原至此」。"})");
  auto c = db();
  // The header's %3F is a question mark; the stored label shows that it was dropped from the file
  // name, while the space from %20 stayed.
  EXPECT_EQ(c.query_value<std::string>("SELECT label FROM migration_backups WHERE id=1").value_or(""),
            "外部備份 · 備份 1.sqlite");
  // The path on record leads to the file the server kept, which is the reference for the download
  // below.
  const std::string kept = c.query_value<std::string>("SELECT path FROM migration_backups WHERE id=1").value_or("");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='database_backup_import' AND target='backup=1'"), 1);

  const std::string out = dir.file("download.sqlite"), head = dir.file("head.txt");
  // %2B1 decodes to "+1", which is accepted as id 1. The empty result means that curl reported no
  // error.
  EXPECT_EQ(curl(fmt::format("-D '{}' -o '{}' '{}'", head, out, url("/api/legacy/backups/download?id=%2B1"))), "");
  EXPECT_EQ(slurp(out), slurp(kept));
  // Two unreadable files would also compare equal as "", so the size is checked too.
  EXPECT_FALSE(slurp(out).empty());
  const std::string h = slurp(head);
  EXPECT_NE(h.find("Content-Type: application/vnd.sqlite3\r\n"), std::string::npos) << h;
  // Only the fixed beginnings of the two names are compared: the quoted one for plain clients and
  // the filename* form, which carries UTF-8.
  EXPECT_NE(h.find("Content-Disposition: attachment; filename=\"veko-access-backup-"), std::string::npos) << h;
  EXPECT_NE(h.find(".sqlite\"; filename*=UTF-8''veko-access_"), std::string::npos) << h;
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='database_backup_download'"), 1);
}

TEST_F(FileRoutes, UploadAndDownloadRefusals) {
  const std::string copy = dir.file("copy.sqlite");
  ASSERT_TRUE(backup::snapshot_database(server.database_path(), copy));
  // Read into memory now, because the switch further down sends these bytes as its request body.
  const std::string good = slurp(copy);
  struct Case {
    std::string what;
    // Filled while the array is built, so the requests go out in list order and have all been
    // answered before the first check runs.
    RawResponse r;
    std::string_view status;
    // A prefix, because some messages go on with a detail: the one for a foreign file ends in a
    // colon here.
    std::string msg_prefix;
  } cases[] = {
      {"empty import", send("POST", "/api/legacy/backups/import"), "400 Bad Request", "備份檔是空的，沒有載入任何資料"},
      {"foreign import", send("POST", "/api/legacy/backups/import", "this is not a database"), "400 Bad Request",
       "檔案不是可用的系統資料庫備份："},
      {"empty switch", send("POST", "/api/legacy/backups/switch"), "409 Conflict", "備份檔是空的，沒有載入任何資料"},
      {"letters as id", send("GET", "/api/legacy/backups/download?id=abc"), "400 Bad Request", "備份編號無效"},
      {"no id", send("GET", "/api/legacy/backups/download"), "400 Bad Request", "備份編號無效"},
      {"unknown id", send("GET", "/api/legacy/backups/download?id=99"), "409 Conflict", "找不到這個還原點，請重新整理"},
      {"no attachment store", send("GET", "/api/backups/attachments/download"), "409 Conflict", "這台主機還沒有附件"},
      {"empty attachments import", send("POST", "/api/backups/attachments/import"), "400 Bad Request", "沒有收到附件檔"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.what << " " << c.r.body;
    EXPECT_TRUE(c.r.body.starts_with(R"({"ok":false,"msg":")" + c.msg_prefix)) << c.what << " " << c.r.body;
  }
  // The switch restores the upload: its point and the marked source row stay listed.
  const RawResponse switched = send("POST", "/api/legacy/backups/switch", good);
  // This flag is reached through a free function and not through the fixture, so it is put back
  // before the checks; a hold left by the switch would otherwise reach later tests in this
  // process.
  event::collection_held().store(false);
  EXPECT_EQ(switched.status, "200 OK") << switched.body;
  EXPECT_TRUE(switched.body.starts_with(R"({"ok":true,"msg":"已還原「外部備份 · backup.sqlite」)")) << switched.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM migration_backups WHERE kind='restored_point'"), 2);
  // A changed file no longer matches its digest.
  const std::string kept = db().query_value<std::string>("SELECT path FROM migration_backups").value_or("");
  { std::ofstream(kept, std::ios::binary | std::ios::app) << "x"; }
  // The temporary stream was destroyed at the end of its own statement, so the extra byte is on
  // disk before this request. One added byte is enough to change the digest.
  const RawResponse tampered = send("GET", "/api/legacy/backups/download?id=1");
  EXPECT_EQ(tampered.status, "409 Conflict");
  EXPECT_EQ(tampered.body, R"({"ok":false,"msg":"備份檔校驗碼不符，可能已損毀或被修改；沒有還原任何資料"})");
  // Neither the refusals nor the switch may be logged as an import or a download.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action IN ('database_backup_import','database_backup_download')"),
            0);
}

TEST_F(FileRoutes, PendingControllerWorkStopsTheSwitchFirst) {
  auto c = db();
  ASSERT_TRUE(c.execute("PRAGMA foreign_keys=OFF"));
  // No state is given: the column's default already counts as unfinished work.
  ASSERT_TRUE(c.execute("INSERT INTO queue_advances(session_id,receipt_id,device,epoch,position,raw_frame) "
                        "VALUES(1,1,'d1','e',1,x'00')"));
  // The body is empty on purpose. With nothing pending, this request is refused for the empty
  // file, so the answer below proves that pending work is checked first.
  const RawResponse r = send("POST", "/api/legacy/backups/switch");
  EXPECT_EQ(r.status, "409 Conflict");
  EXPECT_EQ(r.body,
            R"({"ok":false,"msg":"還原已取消：仍有卡機工作未完成（事件移除 1、人員套用 0、指紋工作 0）。請先核對或完成工作。"})");
}

TEST_F(FileRoutes, LegacyExportAndSnapshotCases) {
  // Bad export input is answered with status 200 and ok false, so the body is what tells a refusal
  // from a result. The three cases are a missing year, a year that isn't a number and a date
  // without leading zeros.
  const std::string missing = R"({"ok":false,"msg":"請選擇進出紀錄的起訖日期與假日年度"})";
  // Ids that are absent, zero or negative get 403, the same answer as a photo the account may not
  // see. "%205%20" is " 5 ", which is trimmed to a usable id and then fails as 404 because no such
  // row exists.
  const std::string no_photo = R"({"ok":false,"msg":"沒有權限查看這張照片"})";
  struct Case {
    std::string target;
    std::string_view status;
    std::string body;
  } cases[] = {
      {"/api/legacy/export/download?from=2027-01-01&to=2027-01-31", "200 OK", missing},
      {"/api/legacy/export/preview?from=2027-01-01&to=2027-01-31&year=x", "200 OK", missing},
      {"/api/legacy/export/preview?from=2027-1-1&to=2027-01-31&year=2027", "200 OK", missing},
      {"/api/roveva/log/snapshot", "403 Forbidden", no_photo},
      {"/api/roveva/log/snapshot?id=0", "403 Forbidden", no_photo},
      {"/api/roveva/log/snapshot?id=-4", "403 Forbidden", no_photo},
      {"/api/roveva/log/snapshot?id=%205%20", "404 Not Found", R"({"ok":false,"msg":"找不到指定的抓拍照片"})"},
      {"/api/attendance/attachments/file?id=7", "404 Not Found", R"({"ok":false,"msg":"附件不存在"})"},
  };
  for (const auto& c : cases) {
    const RawResponse r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The 403 answers above come from unusable ids and must not be logged as denied permissions.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='permission_denied'"), 0);
}

// The dates and the year are complete, so the refusal can't be the missing-input message of the
// previous test. The request text holds no cookie either: the tunnel alone decides the answer.
TEST_F(FileRoutes, LegacyExportIsRefusedThroughTheTunnel) {
  const web::TunnelHosts hosts{std::string("site.example.com"), ""};
  for (const char* path : {"/api/legacy/export/preview", "/api/legacy/export/download"}) {
    const RawResponse r = test::through_tunnel(
        server.database_path(), hosts,
        fmt::format("GET {}?from=2027-01-01&to=2027-01-31&year=2027 HTTP/1.1\r\nHost: site.example.com\r\n\r\n", path));
    EXPECT_EQ(r.status, "403 Forbidden") << path;
    EXPECT_EQ(r.body, R"({"ok":false,"msg":"這項設定只能在內網操作"})") << path;
  }
}

// Walks one database through three states: no hold, a hold with another reason, and a hold from
// the 701 import. Only the last is reported as paused and can be confirmed away.
TEST_F(FileRoutes, CollectionHoldOf701Import) {
  constexpr std::string_view kFree = R"({"collection_paused":false,"ok":true})";
  EXPECT_EQ(send("GET", "/api/legacy/install/collection-status").body, kFree);
  RawResponse none = send("POST", "/api/legacy/install/confirm-collection");
  EXPECT_EQ(none.status, "409 Conflict");
  EXPECT_EQ(none.body, R"({"ok":false,"msg":"目前沒有待確認的 701 匯入收取暫停。"})");

  auto c = db();
  // A hold is a pair of settings, the flag and its reason. With the reason "restore" the status
  // still reads as not paused, since this route answers for the 701 import alone.
  ASSERT_TRUE(db::write_setting(c, "restore_collection_hold", "1"));
  ASSERT_TRUE(db::write_setting(c, "restore_collection_hold_reason", "restore"));
  EXPECT_EQ(send("GET", "/api/legacy/install/collection-status").body, kFree);
  RawResponse other = send("POST", "/api/legacy/install/confirm-collection");
  EXPECT_EQ(other.status, "409 Conflict");
  EXPECT_EQ(other.body, R"({"ok":false,"msg":"收取暫停不是由 701 匯入建立；狀態未變更。"})");
  // Both rows must survive the refused confirmation, or a restore's hold would be lifted through
  // the wrong route.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'restore_collection_hold%'"), 2);

  // Changing the reason alone is enough to turn the same hold into one that this route reports and
  // may release.
  ASSERT_TRUE(db::write_setting(c, "restore_collection_hold_reason", "legacy_install"));
  EXPECT_EQ(send("GET", "/api/legacy/install/collection-status").body, R"({"collection_paused":true,"ok":true})");
  RawResponse resumed = send("POST", "/api/legacy/install/confirm-collection");
  EXPECT_EQ(resumed.status, "200 OK");
  EXPECT_EQ(resumed.body, R"({"ok":true,"msg":"已確認 701Savelo 已停止；Veko Roveva 事件收取已恢復。"})");
  // Confirming removes the flag and the reason together, so no stale reason is left for a later
  // hold.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'restore_collection_hold%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='legacy_install_collection_resume' AND "
                  "target='global' AND outcome='confirmed_701savelo_stopped'"),
            1);
}

TEST_F(FileRoutes, AccountsWithoutTheSystemRightOrLimitedToTheirOwnEvents) {
  {
    auto c = db();
    auto group = db::insert_group(c, "考勤", "", "", {"attendance"});
    ASSERT_TRUE(group) << group.error().message;
    // Copies the administrator's password hash, so both new accounts can sign in with
    // first-admin-pass and no hash has to be made here.
    const std::string copy_account =
        "INSERT INTO auth_accounts(username,password_hash,role) SELECT ?1,password_hash,'viewer' FROM auth_accounts "
        "WHERE username='boss'";
    ASSERT_TRUE(c.execute(copy_account, "clerk"));
    // Reads the clerk's id straight after its insert, since the next insert replaces
    // last_insert_rowid.
    ASSERT_TRUE(c.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)", c.last_insert_rowid(),
                          *group));
    ASSERT_TRUE(c.execute(copy_account, "employee"));
    // Kept in a variable because two more inserts follow before the link needs it; by then
    // last_insert_rowid is the person_identity row, which is used as person_id.
    const std::int64_t employee = c.last_insert_rowid();
    ASSERT_TRUE(c.execute("INSERT INTO users(user_no,name) VALUES(7,'王小明')"));
    ASSERT_TRUE(c.execute("INSERT INTO person_identity(user_no,created_at) VALUES(7,'')"));
    ASSERT_TRUE(c.execute("INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(?1,7,?2)", employee,
                          c.last_insert_rowid()));
    // Runs after the group and the person link are stored. Both accounts were inserted as
    // 'viewer', whatever their links say.
    ASSERT_TRUE(db::recompute_account_roles(c));
    ASSERT_TRUE(c.execute("INSERT INTO event_snapshots(id,event_origin,event_id,camera_id,rel_path,size_bytes) "
                          "VALUES(5,'card',1,1,'snap/5.jpg',10)"));
  }
  // Drops the old cookie and token first, so the login isn't sent under the previous account. The
  // new token isn't fetched, which is enough for the GET requests that follow.
  auto sign_in = [&](const std::string& name) {
    cookie.clear();
    csrf.clear();
    const RawResponse r = send("POST", "/api/auth/login", "username=" + name + "&password=first-admin-pass");
    EXPECT_EQ(r.status, "200 OK") << name << " " << r.body;
    const std::string set = r.header("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
  };
  const std::string need_admin = R"({"ok":false,"msg":"需要管理者權限"})";
  const std::string no_photo = R"({"ok":false,"msg":"沒有權限查看這張照片"})";
  sign_in("clerk");
  // Neither backup 1 nor an attachment store exists here, yet the answer is 403: the right is
  // checked before anything is looked up.
  for (const char* target : {"/api/legacy/backups/download?id=1", "/api/backups/attachments/download"}) {
    const RawResponse r = send("GET", target);
    EXPECT_EQ(r.status, "403 Forbidden") << target;
    EXPECT_EQ(r.body, need_admin) << target;
  }
  sign_in("employee");
  // Row 5 was inserted above and row 6 was not, so the pair separates a photo that is withheld
  // from one that is missing.
  struct Case {
    std::string target;
    std::string_view status;
    std::string body;
  } cases[] = {
      {"/api/roveva/log/snapshot?id=0", "403 Forbidden", no_photo},
      // The photo exists, but whose event it shows cannot be proven yet.
      {"/api/roveva/log/snapshot?id=5", "403 Forbidden", no_photo},
      {"/api/roveva/log/snapshot?id=6", "404 Not Found", R"({"ok":false,"msg":"找不到指定的抓拍照片"})"},
  };
  for (const auto& c : cases) {
    const RawResponse r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

}  // namespace
}  // namespace veko::web
