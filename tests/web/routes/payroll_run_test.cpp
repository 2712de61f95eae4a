// A payroll month through calculate, approve and reopen on a real loopback
// listener, with two payroll accounts and a system administrator.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/sha256.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/payroll/month.h"

namespace veko::web {
namespace {

using nlohmann::json;
using test::RawResponse;

// Shared by both accounts, because the clerk's row receives a copy of boss's password hash.
constexpr const char* kPassword = "first admin pass";

// Session of one signed-in user. Both fields start empty, and send() leaves out the header for an
// empty one, so the same helper serves requests before sign-in.
struct Account {
  std::string cookie, csrf;
};

// Fixture with a fresh server, the system administrator boss, a payroll manager clerk and one
// employee. Requests go over HTTP through send(), while text() and exec() look at or change the
// database behind the server.
class PayrollRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    RawResponse r = send(boss_, "POST", "/api/auth/setup",
                         fmt::format(R"({{"purpose":"standalone","terms":"2026-11-13","username":"boss",)"
                                     R"("password":"{}","email":""}})",
                                     kPassword));
    ASSERT_EQ(r.status, "200 OK") << r.body;
    signed_in(boss_, r);
    // A second payroll manager without the system permission.
    {
      auto c = db();
      auto group = db::insert_group(c, "薪資", "", "", {"payroll"});
      ASSERT_TRUE(group);
      // Copying the stored hash lets the clerk sign in with the known password without hashing in
      // the test.
      auto hash = c.query_value<std::string>("SELECT password_hash FROM auth_accounts WHERE username='boss'");
      ASSERT_TRUE(hash);
      ASSERT_TRUE(c.execute("INSERT INTO auth_accounts(username,password_hash,role) VALUES('clerk',?1,'viewer')", *hash));
      // last_insert_rowid() must be read here, before another insert on this connection; it is the
      // id of the clerk's account.
      ASSERT_TRUE(c.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)", c.last_insert_rowid(),
                            *group));
      // The account and its group were written by SQL, so the roles that follow from the group
      // have to be recomputed before the clerk signs in.
      ASSERT_TRUE(db::recompute_account_roles(c));
    }
    RawResponse login = send(clerk_, "POST", "/api/auth/login", fmt::format("username=clerk&password={}", kPassword));
    ASSERT_EQ(login.status, "200 OK") << login.body;
    signed_in(clerk_, login);

    auto c = db();
    test::PayrollMonth m(c);
    m.official_tables();
    // The name and the base salary of 30,000 return in the stale preview test, which changes both.
    user_ = m.staff({.name = "王小明", .base = 30000});
  }

  void signed_in(Account& a, const RawResponse& r) {
    const std::string set = r.header("Set-Cookie");
    // Keeps the name=value part up to the first semicolon; the attributes after it do not belong
    // in a Cookie header.
    a.cookie = set.substr(0, set.find(';'));
    // This request already needs the cookie but no CSRF token, which is what it fetches. Later
    // calls through send() then carry both.
    RawResponse me = send(a, "GET", "/api/auth/me");
    a.csrf = json::parse(me.body).value("csrf", "");
    ASSERT_FALSE(a.csrf.empty()) << me.body;
  }

  // Opens a new connection for each call, so a test reads what the server has committed.
  db::Connection db() {
    auto c = db::open_database(server.database_path());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // On a failing query the error message is returned as the value, so the comparison fails and
  // shows the cause.
  std::string text(const std::string& sql) {
    auto c = db();
    auto v = c.query_value<std::string>(sql);
    return v ? *v : v.error().message;
  }
  void exec(const std::string& sql) {
    auto c = db();
    auto r = c.exec_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  void close_month() {
    auto c = db();
    test::PayrollMonth m(c);
    m.close("2025-03");
  }

  // Builds the headers from what the account holds. Each POST is labelled as a form, even the JSON
  // body of the first setup.
  RawResponse send(const Account& a, std::string_view method, std::string_view target, std::string_view body = {}) {
    std::string extra = fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port());
    if (!a.cookie.empty()) extra += "Cookie: " + a.cookie + "\r\n";
    if (!a.csrf.empty()) extra += "X-CSRF-Token: " + a.csrf + "\r\n";
    if (method == "POST") extra += "Content-Type: application/x-www-form-urlencoded\r\n";
    return test::exchange(server.port(), test::simple_request(method, target, server.port(), extra, body));
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value, and msg() then
  // falls back to the raw body so that the failure can be read.
  static json doc(const RawResponse& r) { return json::parse(r.body, nullptr, false); }
  static std::string msg(const RawResponse& r) {
    auto d = doc(r);
    return d.is_object() ? d.value("msg", "(no msg) " + r.body) : r.body;
  }
  // The month is fixed to 2025-03, the one that close_month() closes; calling this before it is
  // the refused case.
  RawResponse calculate(const Account& a) { return send(a, "POST", "/api/payroll/calculate", "month=2025-03"); }
  RawResponse approve(const Account& a, std::int64_t id) {
    return send(a, "POST", "/api/payroll/approve", fmt::format("id={}", id));
  }

  // Declared before the server on purpose: members are built in this order and destroyed in
  // reverse, so the clock is in place before the server starts and outlives it.
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TestServer server;
  Account boss_, clerk_;
  std::uint32_t user_ = 0;
};

TEST_F(PayrollRuns, CalculateStoresOnePreviewPerMonth) {
  RawResponse bad = send(boss_, "POST", "/api/payroll/calculate", "month=2025-13");
  EXPECT_EQ(bad.status, "400 Bad Request");
  EXPECT_EQ(msg(bad), "月份格式必須為 YYYY-MM");

  RawResponse open = calculate(boss_);
  EXPECT_EQ(open.status, "400 Bad Request");
  EXPECT_EQ(msg(open), "請先完成並鎖定同月份考勤月結，再進行薪資試算");
  // A refused calculation leaves neither a run nor an audit entry.
  EXPECT_EQ(text("SELECT COUNT(*) FROM payroll_runs"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM auth_audit WHERE action='payroll_calculate'"), "0");

  close_month();
  RawResponse first = calculate(boss_);
  ASSERT_EQ(first.status, "200 OK") << first.body;
  // Moving the clock makes the two calculations distinguishable: created_at must later read
  // 08:03:00, the time of the second.
  fake.advance(std::chrono::minutes(3));
  RawResponse second = calculate(boss_);
  ASSERT_EQ(second.status, "200 OK") << second.body;
  EXPECT_EQ(msg(first), "試算已保存為 v1；尚未定稿。");
  EXPECT_EQ(msg(second), "試算已保存為 v1；尚未定稿。");
  // The second calculation overwrites the unapproved preview, so id and version stay the same and
  // only the audit tells them apart.
  EXPECT_EQ(doc(first)["id"], doc(second)["id"]);
  EXPECT_EQ(doc(second)["version"], 1);
  // The inner query sorts by id first, so that the outcomes are joined in the order they happened.
  EXPECT_EQ(text("SELECT group_concat(outcome,',') FROM (SELECT outcome FROM auth_audit WHERE action='payroll_calculate' "
                 "ORDER BY id)"),
            "preview,recalculated");
  const std::string stored = text("SELECT snapshot_json FROM payroll_runs");
  EXPECT_EQ(text("SELECT snapshot_sha256 FROM payroll_runs"), sha256_hex(std::string_view(stored)));
  EXPECT_EQ(doc(second)["sha256"], sha256_hex(std::string_view(stored)));
  // Parsing and writing again must give the same bytes. The hash covers the stored text, so any
  // other spacing or member order would change it.
  EXPECT_EQ(json::parse(stored).dump(), stored) << "compact, members sorted";
  EXPECT_EQ(text("SELECT created_at FROM payroll_runs"), "2027-01-01 08:03:00") << "local time of the fake clock";
}

TEST_F(PayrollRuns, SecondManagerApprovesAndOnlySystemReopens) {
  close_month();
  const std::int64_t id = doc(calculate(boss_))["id"];
  // The boss holds more rights than the clerk, but whoever calculated may not approve.
  RawResponse own = approve(boss_, id);
  EXPECT_EQ(own.status, "400 Bad Request");
  EXPECT_EQ(msg(own), "試算人不能自己覆核，須由另一位薪資管理者定稿");

  RawResponse ok = approve(clerk_, id);
  EXPECT_EQ(ok.status, "200 OK") << ok.body;
  EXPECT_EQ(msg(ok), "覆核完成；薪資版本已鎖定並保留快照。");
  EXPECT_EQ(text("SELECT status FROM payroll_runs"), "approved");
  // After approval no preview is waiting, so a second approval finds nothing instead of succeeding
  // twice.
  EXPECT_EQ(msg(approve(clerk_, id)), "找不到待覆核薪資試算");

  // An approved month cannot be recalculated until it is reopened.
  EXPECT_EQ(msg(calculate(boss_)), "此月份已有正式薪資版本；請由系統管理者重開後再試算");

  RawResponse denied = send(clerk_, "POST", "/api/payroll/reopen", fmt::format("id={}&reason=更正加班費用", id));
  EXPECT_EQ(denied.status, "403 Forbidden");
  EXPECT_EQ(msg(denied), "重開正式薪資需系統管理權限");
  // 更正加班 is four characters but twelve bytes in UTF-8, so the minimum of five must be counted in
  // characters.
  RawResponse short_reason = send(boss_, "POST", "/api/payroll/reopen", fmt::format("id={}&reason=更正加班", id));
  EXPECT_EQ(short_reason.status, "400 Bad Request");
  EXPECT_EQ(msg(short_reason), "重開原因至少 5 個字");
  RawResponse reopened =
      send(boss_, "POST", "/api/payroll/reopen", fmt::format("id={}&reason=%20%20更正加班費用%20%20", id));
  EXPECT_EQ(reopened.status, "200 OK") << reopened.body;
  EXPECT_EQ(msg(reopened), "薪資月份已重開；舊版本保留，重新試算會建立新版本。");
  // The encoded spaces around the reason are gone: it is trimmed before it is stored.
  EXPECT_EQ(text("SELECT status||':'||reopen_reason FROM payroll_runs WHERE version=1"), "reopened:更正加班費用");

  RawResponse again = calculate(boss_);
  EXPECT_EQ(msg(again), "試算已保存為 v2；尚未定稿。");
  // The reopened version keeps its row and its status; the new calculation is added as version 2.
  EXPECT_EQ(text("SELECT group_concat(version||status,',') FROM (SELECT version,status FROM payroll_runs ORDER BY version)"),
            "1reopened,2preview");
  // The refused calls in between leave no trace under these actions. The last entry is "preview",
  // not "recalculated", because version 2 is a new run.
  EXPECT_EQ(text("SELECT group_concat(outcome,',') FROM (SELECT outcome FROM auth_audit WHERE action IN "
                 "('payroll_calculate','payroll_approve','payroll_reopen') ORDER BY id)"),
            "preview,approved,reopened,preview");
}

TEST_F(PayrollRuns, SelfApprovalOnlyWithTheSettingExactlyOne) {
  close_month();
  const std::int64_t id = doc(calculate(boss_))["id"];
  // Only the exact text "1" turns self-approval on; "true" leaves the rule of two people in force.
  exec("INSERT INTO app_settings(key,value) VALUES('single_admin_self_approve','true')");
  EXPECT_EQ(msg(approve(boss_, id)), "試算人不能自己覆核，須由另一位薪資管理者定稿");
  exec("UPDATE app_settings SET value='1' WHERE key='single_admin_self_approve'");
  RawResponse ok = approve(boss_, id);
  EXPECT_EQ(ok.status, "200 OK") << ok.body;
  // Approving one's own run has its own outcome and is also marked in the target, so the audit
  // shows that no second person was involved.
  EXPECT_EQ(text("SELECT outcome||' '||target FROM auth_audit WHERE action='payroll_approve'"),
            fmt::format("self_approved month=2025-03;run={};self_approved=true", id));
}

TEST_F(PayrollRuns, ApprovalRefusesAStalePreview) {
  close_month();
  const std::int64_t id = doc(calculate(boss_))["id"];

  // Changes the salary after the preview was stored; approval compares current data with the
  // snapshot and must name the person and both amounts.
  exec("UPDATE payroll_profiles SET base_salary=32000");
  RawResponse raised = approve(clerk_, id);
  EXPECT_EQ(raised.status, "400 Bad Request");
  EXPECT_TRUE(msg(raised).starts_with("不能定稿：")) << msg(raised);
  EXPECT_NE(msg(raised).find("資料已變更：王小明 本薪 30,000 → 32,000"), std::string::npos) << msg(raised);
  // Restores the salary so that the next refusal can come only from the altered snapshot.
  exec("UPDATE payroll_profiles SET base_salary=30000");

  // Alters the snapshot but not its stored hash, so the two no longer match.
  exec("UPDATE payroll_runs SET snapshot_json=replace(snapshot_json,'王小明','王小華')");
  EXPECT_EQ(msg(approve(clerk_, id)), "試算快照完整性驗證失敗");
  // Calculating again writes a sound snapshot with a matching hash into the same preview, which is
  // why id stays valid below.
  ASSERT_EQ(calculate(boss_).status, "200 OK");

  // The upsert works whether or not the leave type already exists. The approved day, 10 March,
  // lies in the payroll month and is filed after the preview, so approval must look at current
  // leave itself.
  exec("INSERT INTO attendance_leave_types(code,label,payroll_as) VALUES('family_care','家庭照顧假','personal') "
       "ON CONFLICT(code) DO UPDATE SET payroll_as='personal';"
       "INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,status,requested_by) "
       "VALUES(1,'2025-03-10','2025-03-10','family_care','照顧家人','approved',1);");
  EXPECT_EQ(msg(approve(clerk_, id)),
            "不能定稿：本月有 1 筆家庭照顧假：依性別平等工作法第 21 條不給薪但不得影響全勤，目前比照事假會扣全勤；"
            "請會計師確認處理方式後再定稿");
  // Mapping the type to something other than personal leave removes the objection, and the same
  // preview is approved without a new calculation.
  exec("UPDATE attendance_leave_types SET payroll_as='other' WHERE code='family_care'");
  RawResponse ok = approve(clerk_, id);
  EXPECT_EQ(ok.status, "200 OK") << ok.body;
}

}  // namespace
}  // namespace veko::web
