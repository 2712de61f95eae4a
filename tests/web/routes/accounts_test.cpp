// Account and group administration through the real local router on a loopback
// listener.
#include "web/routes/accounts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/test_server.h"

namespace veko::web {
namespace {

using nlohmann::json;
using test::RawResponse;

// Drives account and group administration over HTTP and checks both the JSON answer and the rows
// left in the database. The fixture first creates the administrator boss through the setup route,
// then keeps the cookie and CSRF token of that session for the requests that follow. Tests seed
// people, marks and settings by SQL on a connection of their own, post a form, and read the result
// back by SQL or through the list routes. A refusal therefore has two halves: the message, and the
// proof that nothing was stored.
constexpr const char* kPassword = "first admin pass";

// Member order matters here: the fake clock is installed before the server is built and removed
// after the server is destroyed, because members are destroyed in reverse order of declaration.
class AccountRoutes : public ::testing::Test {
 protected:
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TestServer server;
  // Both stay empty until sign_in has run, and send leaves out the header of an empty one. That is
  // how the setup request goes out without a session.
  std::string cookie, csrf;

  // Setup answers with a session cookie, so boss is signed in without a separate login request.
  void SetUp() override {
    RawResponse r = post("/api/auth/setup",
                         fmt::format(R"({{"purpose":"branch","username":"boss","password":"{}",)"
                                     R"("email":"boss@example.com"}})",
                                     kPassword));
    ASSERT_EQ(r.status, "200 OK") << r.body;
    sign_in(r);
  }
  // The cookie has to be stored before the request to /api/auth/me, since get sends it and the
  // answer carries the CSRF token of that session.
  void sign_in(const RawResponse& r) {
    std::string set = r.header("Set-Cookie");
    // Keeps the name=value part and drops the attributes after the first semicolon. Without a
    // semicolon, find gives npos and the whole header is kept.
    cookie = set.substr(0, set.find(';'));
    RawResponse me = get("/api/auth/me");
    csrf = json::parse(me.body)["csrf"].get<std::string>();
  }

  // Opens a new connection to the file the server is using, so what a test reads is what the
  // server has committed, and what a test writes is there for the next request.
  db::Connection db() {
    auto c = db::open_database(server.database_path());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // A failed query is reported and gives -1, a value no row count can have, so the caller's
  // comparison fails as well. It also serves to fetch single ids and flags.
  std::int64_t count(const std::string& sql) {
    auto c = db();
    auto v = c.query_value<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or(-1);
  }
  // The ASSERT leaves this helper alone; the calling test goes on after a failed statement, with
  // the failure recorded.
  void run(const std::string& sql) {
    auto c = db();
    ASSERT_TRUE(c.execute(sql)) << sql;
  }
  // The Origin carries the port of this server instance, so it has to be built for each request.
  // Cookie and token are added as soon as sign_in has filled them.
  RawResponse send(std::string_view method, std::string_view target, std::string_view body) {
    std::string extra = fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port());
    if (!cookie.empty()) extra += "Cookie: " + cookie + "\r\n";
    if (!csrf.empty()) extra += "X-CSRF-Token: " + csrf + "\r\n";
    return test::exchange(server.port(),
                          test::simple_request(method, target, server.port(), extra, body));
  }
  RawResponse post(std::string_view target, std::string_view body) {
    return send("POST", target, body);
  }
  RawResponse get(std::string_view target) { return send("GET", target, {}); }
  // Falls back to the raw body when the answer is not a JSON object with a msg, so that a failed
  // comparison prints what the server really sent. The parse is told not to throw.
  std::string msg(const RawResponse& r) {
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() && doc.contains("msg") ? doc["msg"].get<std::string>() : r.body;
  }
  // Found by its builtin mark and not by its name, which can be edited.
  std::int64_t system_group() { return count("SELECT id FROM auth_groups WHERE builtin='system'"); }
  std::int64_t boss() { return count("SELECT id FROM auth_accounts WHERE username='boss'"); }
  // The name is derived from the number: 7 becomes p7. The defaults give a staff member without an
  // employee number.
  void add_person(int user_no, const std::string& status, const std::string& emp_id = "",
                  const std::string& kind = "staff") {
    auto c = db();
    ASSERT_TRUE(c.execute(
        "INSERT INTO users(user_no,name,emp_id,employment_status,person_kind) VALUES(?1,?2,?3,?4,?5)",
        user_no, fmt::format("p{}", user_no), emp_id, status, kind));
  }
};

// Two kinds of refusal are told apart by status. Values that cannot be read as ids, or a list over
// the limit, give 400; readable forms that break an account rule give 200 with ok false. Person 7
// is active and person 8 is on pending leave, so 8 serves for the cases that need someone who may
// not be bound.
TEST_F(AccountRoutes, AccountSaveRefusalsStoreNothing) {
  add_person(7, "active");
  add_person(8, "leave_pending");
  const std::int64_t sys = system_group();
  // A second existing group is needed for the one-group rule; with an unknown id the case could be
  // refused for the missing group instead.
  run("INSERT INTO auth_groups(name) VALUES('空群組')");
  const std::int64_t other = count("SELECT id FROM auth_groups WHERE name='空群組'");
  const std::string pw = "password=long+enough+pass";
  std::string tenk, tenk1;
  // Runs from 101 to 10100, which is 10,000 numbers, and leaves a trailing comma. Appending 10101
  // gives the 10,001 entries that exceed the limit. Neither 7 nor 8 is in the range, so the list
  // does not collide with the manager's own number.
  for (int i = 101; i <= 10100; ++i) tenk += fmt::format("{},", i);
  tenk1 = tenk + "10101";
  struct Case {
    std::string body;
    std::string status;
    std::string msg;
  } cases[] = {
      {"id=0&username=x&role=general&" + pw, "400 Bad Request", "帳號編號無效"},
      {"id=abc&username=x&role=general&" + pw, "400 Bad Request", "帳號編號無效"},
      {"username=x&role=employee&person_user_no=7x&" + pw, "400 Bad Request", "人員編號無效"},
      {"username=x&role=general&groups=1,zz&" + pw, "400 Bad Request", "群組編號無效"},
      {"username=x&role=manager&person_user_no=7&manager_user_nos=8,q&" + pw, "400 Bad Request",
       "主管範圍人員編號無效"},
      {"username=x&role=manager&person_user_no=7&manager_user_nos=" + tenk1 + "&" + pw,
       "400 Bad Request", "主管範圍人數超過上限"},
      {"username=x&role=general&person_user_no=7&" + pw, "200 OK", "一般帳號不可綁定員工或主管範圍"},
      {"username=x&role=employee&person_user_no=7&scope_departments=1&" + pw, "200 OK",
       "員工自助帳號不可設定主管範圍"},
      {"username=x&role=employee&" + pw, "200 OK", "員工自助帳號請選擇一位在職人員"},
      {"username=x&role=manager&" + pw, "200 OK", "主管帳號請綁定主管本人"},
      {"username=x&role=manager&person_user_no=7&manager_user_nos=7&" + pw, "200 OK",
       "主管不可把自己列入覆核範圍"},
      {"username=x&role=boss&" + pw, "200 OK", "帳號類型無效"},
      {fmt::format("username=x&role=general&groups={},{}&{}", sys, other, pw), "200 OK",
       "一個帳號只能屬於一個群組"},
      {"username=x&role=general&groups=999&" + pw, "200 OK", "選取的群組已不存在，請重新整理"},
      {fmt::format("username=x&role=general&groups={}&{}", sys, pw), "200 OK",
       "這個群組需要 Email（外網登入驗證碼、忘記密碼都寄到這裡），請填 Email"},
      {"username=x&role=employee&person_user_no=8&" + pw, "200 OK", "只能綁定在職人員"},
      {"username=x&role=manager&person_user_no=7&manager_user_nos=8,8&" + pw, "200 OK",
       "主管範圍有重複人員"},
      {"username=BOSS&role=general&" + pw, "200 OK", "帳號已存在"},
      {"username=x&role=general&password=short", "200 OK", ""},  // the password rule's own text
      {"username=x&role=general&scope_exclude=8&" + pw, "200 OK", "負責人員的帳號必須綁定主管本人"},
      {"username=x&role=manager&person_user_no=7&manager_user_nos=8&scope_exclude=8&" + pw,
       "200 OK", "同一位人員不能同時加入與排除"},
      {"username=x&role=employee&person_user_no=7&approver_override=" + std::to_string(boss() + 50) +
           "&" + pw,
       "200 OK", "指定的審核人帳號不存在、已停用，或就是本人"},
      {fmt::format("id={}&username=boss2&role=general&groups={}", boss(), sys), "200 OK",
       "既有登入帳號不可重新命名"},
      {"id=999&username=x&role=general", "200 OK", "帳號已不存在，請重新整理"},
  };
  // The bodies are cut to 120 characters in failure output because one of them holds 10,001
  // numbers.
  for (const auto& c : cases) {
    RawResponse r = post("/api/auth/account/save", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 120);
    auto doc = json::parse(r.body, nullptr, false);
    // Stops the test here, since indexing a value that is not an object would throw.
    ASSERT_TRUE(doc.is_object()) << r.body;
    EXPECT_EQ(doc["ok"], false) << c.body.substr(0, 120);
    // An empty expected text means the wording is not compared; ok must still be false.
    if (!c.msg.empty()) {
      EXPECT_EQ(doc["msg"], c.msg) << c.body.substr(0, 120);
    }
  }
  // The one account is boss from SetUp. The counts are taken after the whole loop, so a single
  // case that stored something shows up here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_account_people"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_people"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='account_save'"), 0);

  // Exactly 10,000 included people pass the form; the person rule refuses them later.
  RawResponse big = post("/api/auth/account/save",
                         "username=x&role=manager&person_user_no=7&manager_user_nos=" + tenk + "&" + pw);
  // Status 200 shows that the list passed the size limit and its trailing comma was accepted. The
  // refusal then comes from the person rule, as no people numbered 101 to 10100 exist.
  EXPECT_EQ(big.status, "200 OK");
  EXPECT_EQ(msg(big), "負責範圍只能包含在職人員");
}

// Boss is the sole account and the sole member of the system group, so disabling it, taking it out
// of the group by batch, and saving it without a group would each leave nobody with the system
// permission.
TEST_F(AccountRoutes, LastAdministratorIsKeptAndNothingChanges) {
  const std::string refusal = "至少要保留一位啟用中、具備「系統」權限的帳號；此變更未儲存";
  const std::int64_t sys = system_group();
  const std::int64_t me = boss();
  // Compared with a count taken now and not with zero, because setting up the administrator may
  // already have written audit rows.
  const std::int64_t before = count("SELECT COUNT(*) FROM auth_audit");

  RawResponse off = post("/api/auth/accounts/batch", fmt::format("ids={}&action=disable", me));
  EXPECT_EQ(off.status, "400 Bad Request");
  EXPECT_EQ(msg(off), refusal);
  RawResponse out =
      post("/api/auth/accounts/batch", fmt::format("ids={}&action=remove_group&group_id={}", me, sys));
  EXPECT_EQ(msg(out), refusal);
  // The account stays enabled and the empty groups field removes the membership, so losing the
  // group is by itself enough for the refusal. This route answers 200 where the batch route
  // answers 400 for the same rule.
  RawResponse save = post("/api/auth/account/save",
                          fmt::format("id={}&username=boss&role=general&enabled=1&groups=", me));
  EXPECT_EQ(save.status, "200 OK");
  EXPECT_EQ(msg(save), refusal);

  // The enabled flag, the membership and the audit count are read separately, since a change
  // undone in part could leave one of them altered.
  EXPECT_EQ(count(fmt::format("SELECT enabled FROM auth_accounts WHERE id={}", me)), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM auth_account_groups WHERE account_id={}", me)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit"), before);
  // The refused save did not end the session either.
  EXPECT_EQ(get("/api/auth/me").status, "200 OK");
}

// The order of steps matters: the system group is saved first, Front Desk is created after the
// refusals, and it can be deleted once the setting that refers to it is gone.
TEST_F(AccountRoutes, GroupsSaveDeleteAndTheirRules) {
  const std::int64_t sys = system_group();
  // Asks for one permission and one denied item. The save succeeds, yet the entry read back below
  // still has the full permission list and nothing denied.
  RawResponse sys_save =
      post("/api/auth/group/save", fmt::format("id={}&name=超級管理員&permissions=people&denied=people.io", sys));
  ASSERT_EQ(sys_save.status, "200 OK") << sys_save.body;
  json groups = json::parse(get("/api/auth/groups").body)["groups"];
  json system_entry;
  for (const auto& g : groups)
    if (g["id"] == sys) system_entry = g;
  EXPECT_EQ(system_entry["permissions"],
            json({"system", "people", "attendance", "roveva", "payroll", "devices", "remote", "members"}));
  EXPECT_EQ(system_entry["denied"], json::array());
  EXPECT_EQ(system_entry["members"][0]["username"], "boss");

  // The length cases sit one past the limit: 41 characters for a name of at most 40, and 201 for a
  // description of at most 200.
  struct Case {
    std::string body, msg;
  } refusals[] = {
      {"name=", "請填寫群組名稱（最多 40 字）"},
      {"name=" + std::string(41 * 3, 'a').substr(0, 41), "請填寫群組名稱（最多 40 字）"},
      {"name=g&description=" + std::string(201, 'd'), "群組說明最多 200 字"},
      {"name=g&permissions=people,admin", "權限設定包含無效項目"},
      {"name=g&permissions=people&denied=nothing.here", "權限設定包含無效項目"},
      {"name=超級管理員", "群組名稱已存在"},
      {"id=999&name=g", "群組已不存在，請重新整理"},
  };
  for (const auto& c : refusals) {
    RawResponse r = post("/api/auth/group/save", c.body);
    EXPECT_EQ(r.status, "400 Bad Request") << c.body;
    EXPECT_EQ(msg(r), c.msg) << c.body;
  }
  ASSERT_EQ(post("/api/auth/group/save", "name=Front+Desk&permissions=people").status, "200 OK");
  // The plus sign decodes to a space, so this is "front desk" against the stored "Front Desk":
  // group names are compared without regard to case.
  EXPECT_EQ(msg(post("/api/auth/group/save", "name=front+desk")), "群組名稱已存在");
  const std::int64_t desk = count("SELECT id FROM auth_groups WHERE name='Front Desk'");
  // The target records name, permissions and denied items; off= is empty because the form sent no
  // denied field.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='group_save' AND "
                  "target='Front Desk;permissions=people;off='"),
            1);

  // The setting refers to the group by id. While the row exists the delete is refused, and the
  // same delete succeeds after the row is removed.
  run(fmt::format("INSERT INTO app_settings(key,value) VALUES('support_group','{}')", desk));
  EXPECT_EQ(msg(post("/api/auth/group/delete", fmt::format("id={}", desk))),
            "這個群組正用在「廠商遠端協助」的權限，請先到「系統設定 → 雲端服務」改選其他群組");
  EXPECT_EQ(msg(post("/api/auth/group/delete", fmt::format("id={}", sys))), "超級管理員群組不能刪除");
  // An id that is not a number is answered like a missing selection, not like a group that does
  // not exist.
  EXPECT_EQ(msg(post("/api/auth/group/delete", "id=x")), "請先選擇群組");
  run("DELETE FROM app_settings WHERE key='support_group'");
  RawResponse gone = post("/api/auth/group/delete", fmt::format("id={}", desk));
  EXPECT_EQ(gone.body, R"({"ok":true,"msg":"群組已刪除；原成員失去此群組的權限"})");
}

// Follows one employee account from creation through a password reset, then changes the
// administrator's own password. That change comes last because it ends the fixture's session.
TEST_F(AccountRoutes, SavingAccountsPasswordsSessionsAndOffboardingMark) {
  add_person(7, "active");
  RawResponse created = post("/api/auth/account/save",
                             "username=ann&role=employee&person_user_no=7&enabled=1&"
                             "password=ann+initial+pass");
  ASSERT_EQ(created.body, R"({"ok":true,"msg":"帳號已建立"})");
  const std::int64_t ann = count("SELECT id FROM auth_accounts WHERE username='ann'");
  // A password chosen by an administrator has to be replaced by its owner, so the flag is set on
  // creation.
  EXPECT_EQ(count("SELECT must_change_password FROM auth_accounts WHERE username='ann'"), 1);
  // The binding stores the person's identity id next to the user number.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_account_people WHERE user_no=7 AND person_id IS NOT NULL"), 1);

  // Ann signs in, then the administrator resets her password: her session ends.
  run("UPDATE auth_accounts SET must_change_password=0 WHERE username='ann'");
  // Sent without the fixture's helper, so boss's cookie and token are not attached and the fixture
  // stays signed in as boss.
  RawResponse ann_login = test::exchange(
      server.port(), test::simple_request("POST", "/api/auth/login", server.port(),
                                          fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port()),
                                          "username=ann&password=ann+initial+pass"));
  ASSERT_EQ(ann_login.status, "200 OK");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM auth_sessions WHERE account_id={}", ann)), 1);
  // The sweep's mark goes with any save.
  run("UPDATE auth_accounts SET disabled_reason='offboarding' WHERE username='ann'");
  // Disables the account and sets a new password in one save. The flag cleared by SQL above must
  // be back at 1 afterwards, and the session count must fall from 1 to 0.
  RawResponse reset = post("/api/auth/account/save",
                           fmt::format("id={}&username=ann&role=employee&person_user_no=7&enabled=0&"
                                       "password=another+long+pass",
                                       ann));
  EXPECT_EQ(reset.body, R"({"ok":true,"msg":"帳號已儲存；既有登入已撤銷"})");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM auth_sessions WHERE account_id={}", ann)), 0);
  EXPECT_EQ(count("SELECT must_change_password FROM auth_accounts WHERE username='ann'"), 1);
  EXPECT_EQ(count("SELECT disabled_reason IS NULL FROM auth_accounts WHERE username='ann'"), 1);
  {
    auto c = db();
    // With the mark gone, the account counts as disabled by hand. Person 7 is still active, and
    // the sweep must not enable the account again on that ground.
    ASSERT_TRUE(db::offboarding_sweep(c));
  }
  EXPECT_EQ(count("SELECT enabled FROM auth_accounts WHERE username='ann'"), 0);

  // One's own password needs the current one and keeps the flag.
  const std::int64_t me = boss();
  const std::int64_t sys = system_group();
  // Sends the existing name, role and group again, so the password is what this save changes.
  std::string own = fmt::format("id={}&username=boss&role=general&enabled=1&groups={}&password=new+boss+password", me, sys);
  EXPECT_EQ(msg(post("/api/auth/account/save", own + "&current_password=wrong")),
            "修改自己的登入密碼需驗證目前密碼");
  RawResponse mine = post("/api/auth/account/save", own + "&current_password=first+admin+pass");
  EXPECT_EQ(msg(mine), "帳號已儲存；既有登入已撤銷");
  // Stays at 0, unlike Ann's flag after her reset, because the owner chose this password.
  EXPECT_EQ(count("SELECT must_change_password FROM auth_accounts WHERE username='boss'"), 0);
  // The change also revokes the session that made it. From here on the fixture's cookie is dead,
  // so the check that follows reads the database directly.
  EXPECT_EQ(get("/api/auth/me").status, "401 Unauthorized");
  // The two rows are Ann's creation and her reset. The password change appears in neither target.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='account_save' AND "
                  "target='ann;person=7;departments=;team=;exclude=;groups='"),
            2);
}

// Refusals come first, while Ann is enabled and without a group; the changes that succeed follow.
// Unlike account save, this route answers 400 for each refusal in the table.
TEST_F(AccountRoutes, BatchChanges) {
  add_person(7, "active");
  ASSERT_TRUE(json::parse(post("/api/auth/account/save",
                               "username=ann&role=employee&person_user_no=7&enabled=1&password=ann+initial+pass")
                              .body)["ok"]);
  const std::int64_t ann = count("SELECT id FROM auth_accounts WHERE username='ann'");
  const std::int64_t sys = system_group();
  std::string many;
  // One more than the 500 accounts a batch accepts.
  for (int i = 1; i <= 501; ++i) many += fmt::format("{},", i);
  struct Case {
    std::string body, msg;
  } cases[] = {
      {"ids=&action=enable", "請選擇 1～500 個帳號"},
      {"ids=" + many + "&action=enable", "請選擇 1～500 個帳號"},
      {fmt::format("ids={}&action=add_group", ann), "請選擇群組"},
      {fmt::format("ids={}&action=add_group&group_id=999", ann), "群組已不存在，請重新整理"},
      {fmt::format("ids={}&action=rename", ann), "未知的批次操作"},
      {fmt::format("ids={},999&action=enable", ann), "選取的帳號已不存在，請重新整理"},
      {fmt::format("ids={}&action=add_group&group_id={}", ann, sys),
       "「超級管理員」需要 Email，這些帳號還沒有 Email，先補上再移：ann"},
  };
  for (const auto& c : cases) {
    RawResponse r = post("/api/auth/accounts/batch", c.body);
    EXPECT_EQ(r.status, "400 Bad Request") << c.body.substr(0, 60);
    EXPECT_EQ(msg(r), c.msg) << c.body.substr(0, 60);
  }
  // The mark is planted by SQL to show that a manual disable clears it, as an account save does.
  run("UPDATE auth_accounts SET disabled_reason='offboarding' WHERE username='ann'");
  EXPECT_EQ(msg(post("/api/auth/accounts/batch", fmt::format("ids={}&action=disable", ann))),
            "已停用 1 個帳號，其登入已撤銷");
  EXPECT_EQ(count("SELECT disabled_reason IS NULL FROM auth_accounts WHERE username='ann'"), 1);
  EXPECT_EQ(msg(post("/api/auth/accounts/batch", fmt::format("ids={}&action=enable", ann))), "已啟用 1 個帳號");
  // Accounts are recorded by login name, and the group part is empty for an action that takes
  // none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='account_batch' AND "
                  "target='action=enable;group=;accounts=ann'"),
            1);
}

// Employee numbers become login names. An empty list stands for everyone eligible: of the eight
// people, 1 to 6 are considered, giving two accounts and four skipped, while the inactive person 7
// and the member 8 are not even counted as skipped.
TEST_F(AccountRoutes, LoginsForPeople) {
  add_person(1, "active", "E01");
  add_person(2, "active", "E01");           // same number as 1
  add_person(3, "leave_pending", "e03");
  add_person(4, "active", "E03");           // differs from 3 only in case
  add_person(5, "active", "");              // no number
  add_person(6, "active", "has space");     // not a login name
  add_person(7, "inactive", "E07");
  add_person(8, "active", "M08", "member");
  RawResponse r = post("/api/auth/accounts/create-for-people", "user_nos=");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  json doc = json::parse(r.body);
  EXPECT_EQ(doc["msg"], "已建立 2 個帳號，略過 4 人");
  ASSERT_EQ(doc["created"].size(), 2u);
  EXPECT_EQ(doc["created"][0]["username"], "E01");
  // Pending leave does not prevent a login here, although account save refuses to bind such a
  // person.
  EXPECT_EQ(doc["created"][1]["username"], "e03");
  // Keyed by user number. Looking up a missing number yields an empty string, so an absent entry
  // fails its comparison.
  std::map<int, std::string> reasons;
  for (const auto& s : doc["skipped"]) reasons[s["user_no"].get<int>()] = s["reason"];
  // An identical number is reported as a duplicate among people, while E03 against e03 is reported
  // as a login name already taken, since login names ignore case.
  EXPECT_EQ(reasons[2], "工號和別人重複");
  EXPECT_EQ(reasons[4], "這個帳號名稱已被其他帳號使用");
  EXPECT_EQ(reasons[5], "沒有工號");
  EXPECT_EQ(reasons[6], "工號不能當登入帳號（只能英數字與 . _ - @ +）");

  const std::string password = doc["created"][0]["password"];
  EXPECT_EQ(password.size(), 14u);
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"),
            std::string::npos);
  // The initial passwords live only in the answer.
  for (const auto& c : doc["created"]) {
    // The password can be placed in the SQL text directly because the alphabet has no quote
    // character.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM auth_audit WHERE instr(target,'{}')>0",
                                c["password"].get<std::string>())),
              0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='person_login_batch_create' AND "
                  "target='created=2;skipped=4'"),
            1);

  // Naming people explicitly reports those the empty list passed over silently. The spaces around
  // 7 are accepted, and the x does not stop the other entries from being handled.
  RawResponse again = post("/api/auth/accounts/create-for-people", "user_nos=1, 7 ,8,x");
  json second = json::parse(again.body);
  EXPECT_EQ(second["created"].size(), 0u);
  std::map<int, std::string> why;
  for (const auto& s : second["skipped"]) why[s["user_no"].get<int>()] = s["reason"];
  EXPECT_EQ(why[1], "已有登入帳號");
  EXPECT_EQ(why[7], "不是在職員工");
  EXPECT_EQ(why[8], "不是在職員工");

  json list = json::parse(get("/api/auth/accounts").body);
  ASSERT_EQ(list["ok"], true);
  // Without this flag the test would pass if E01 were missing from the list.
  bool found = false;
  for (const auto& a : list["accounts"])
    if (a["username"] == "E01") {
      found = true;
      EXPECT_EQ(a["role"], "employee");
      EXPECT_EQ(a["person_user_no"], 1);
      // Person 1 has no department and no named approver, which is what the list flags.
      EXPECT_EQ(a["flags"], json({"no_approver"}));
    }
  EXPECT_TRUE(found);
}

// The manager's people come from two sources: the department gives person 2 and the explicit
// inclusion gives person 3, so the resolved list is 2 and 3. The stored parts and the resolved
// list are checked as separate fields.
TEST_F(AccountRoutes, AccountListShowsApproversAndScope) {
  add_person(1, "active");
  add_person(2, "active");
  add_person(3, "active");
  // Has to exist before the manager is saved with department 10 in its scope.
  run("INSERT INTO hr_departments(id,name,manager_user_no) VALUES(10,'Sales',1)");
  ASSERT_EQ(msg(post("/api/auth/account/save",
                     "username=mgr&role=manager&person_user_no=1&enabled=1&password=manager+password&"
                     "scope_departments=10&manager_user_nos=3")),
            "帳號已建立");
  ASSERT_EQ(msg(post("/api/auth/account/save",
                     "username=two&role=employee&person_user_no=2&enabled=1&password=employee+password")),
            "帳號已建立");
  {
    auto c = db();
    // Written after both accounts were saved, so the list has to work out scope and approvers when
    // it is read. The SELECT takes the person's identity id; with no identity row it would insert
    // nothing.
    ASSERT_TRUE(c.execute("INSERT INTO hr_person_assignments(person_id,department_id,effective_from) "
                          "SELECT id,10,'2026-01-01' FROM person_identity WHERE user_no=2"));
  }
  json list = json::parse(get("/api/auth/accounts").body);
  json mgr, two;
  for (const auto& a : list["accounts"]) {
    if (a["username"] == "mgr") mgr = a;
    if (a["username"] == "two") two = a;
  }
  EXPECT_EQ(mgr["role"], "manager");
  EXPECT_EQ(mgr["scope_departments"], json({10}));
  EXPECT_EQ(mgr["scope_include"], json({3}));
  EXPECT_EQ(mgr["manager_user_nos"], json({2, 3}));
  // The employee's approver is derived from the manager's scope, as no approver was named in the
  // form. Having one also keeps the flags empty.
  EXPECT_EQ(two["approvers"], json({{{"id", mgr["id"]}, {"username", "mgr"}}}));
  EXPECT_EQ(two["flags"], json::array());
  EXPECT_EQ(list["departments"][0]["name"], "Sales");
  EXPECT_EQ(list["accounts"][0]["username"], "boss");
}

}  // namespace
}  // namespace veko::web
