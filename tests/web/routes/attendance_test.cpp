// The attendance dispatcher through the real local router, and its shared helpers.
#include "web/routes/attendance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "db/request_caches.h"
#include "db/request_steps.h"
#include "db/settings.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "web/routes/attendance_helpers.h"

namespace veko::web {
namespace {

using test::RawResponse;

// Shared by all accounts in these tests: setup gives it to the administrator, and account_with
// copies that account's hash.
constexpr const char* kPassword = "first admin pass";
// Compared byte for byte, so key order and punctuation count as part of the answer.
constexpr std::string_view kGone = R"({"ok":false,"msg":"此舊版班表介面已退役，請使用新版排班工作台與班別庫。"})";

// Drives a real server over HTTP while writing its accounts straight into the database.
// setup_admin() has to run before account_with(), which copies the administrator's password hash;
// both return the cookie and CSRF token that later calls pass to send().
class AttendanceRoutes : public ::testing::Test {
 protected:
  test::TestServer server;

  // Opens a new connection to the server's own file, so rows written here are seen by the running
  // server.
  db::Connection db() {
    auto c = db::open_database(server.database_path());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                   const std::string& cookie = {}, const std::string& csrf = {}) {
    // The Origin names the server's own port, as a page served by it would send. Cookie and CSRF
    // headers are added only when given, so leaving them out makes an anonymous request.
    std::string extra = fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port());
    if (!cookie.empty()) extra += "Cookie: " + cookie + "\r\n";
    if (!csrf.empty()) extra += "X-CSRF-Token: " + csrf + "\r\n";
    if (!body.empty()) extra += "Content-Type: application/x-www-form-urlencoded\r\n";
    return test::exchange(server.port(), test::simple_request(method, target, server.port(), extra, body));
  }
  static std::string cookie_pair(const RawResponse& r) {
    std::string v = r.header("Set-Cookie");
    // Keeps the name=value part and drops the attributes: "a=b; Path=/" becomes "a=b". Without a
    // semicolon the whole text is kept.
    return v.substr(0, v.find(';'));
  }
  struct Signed {
    std::string cookie, csrf;
  };
  Signed me(const std::string& cookie) {
    RawResponse r = send("GET", "/api/auth/me", {}, cookie);
    EXPECT_EQ(r.status, "200 OK") << r.body;
    // The searched text is 8 characters long, so the token starts at at + 8, and 64 characters are
    // taken. If it is missing the token is empty and send() leaves the header out.
    const auto at = r.body.find("\"csrf\":\"");
    return {cookie, at == std::string::npos ? std::string() : r.body.substr(at + 8, 64)};
  }
  Signed setup_admin() {
    RawResponse r = send("POST", "/api/auth/setup",
                         fmt::format(R"({{"purpose":"standalone","terms":"2026-11-13","username":"boss",)"
                                     R"("password":"{}","email":""}})",
                                     kPassword));
    EXPECT_EQ(r.status, "200 OK") << r.body;
    return me(cookie_pair(r));
  }
  Signed account_with(const std::string& name, const std::vector<std::string>& permissions,
                      std::optional<int> person = std::nullopt, bool manager = false) {
    auto c = db();
    // Reusing the stored hash lets the new account log in with kPassword without hashing it again.
    auto hash = c.query_value<std::string>("SELECT password_hash FROM auth_accounts WHERE username='boss'");
    EXPECT_TRUE(hash);
    EXPECT_TRUE(c.execute("INSERT INTO auth_accounts(username,password_hash,role) VALUES(?1,?2,'viewer')", name, *hash));
    // Read at once, because the group and person inserts below would change the last row id.
    const std::int64_t id = c.last_insert_rowid();
    // Permissions are not stored on the account: they come from a group made for it alone.
    if (!permissions.empty()) {
      auto group = db::insert_group(c, "g-" + name, "", "", permissions);
      EXPECT_TRUE(group);
      EXPECT_TRUE(c.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)", id, *group));
    }
    if (person) {
      EXPECT_TRUE(c.execute("INSERT INTO users(user_no,name) VALUES(?1,'p')", *person));
      EXPECT_TRUE(c.execute("INSERT INTO auth_account_people(account_id,user_no) VALUES(?1,?2)", id, *person));
    }
    if (manager) {  // approves someone's requests, which makes the account a manager
      EXPECT_TRUE(c.execute("INSERT INTO approval_people(account_id,user_no,mode) VALUES(?1,41,'include')", id));
    }
    // The rows above were written by plain SQL and the account still has the role "viewer". The
    // roles must be worked out before the login, so that the session starts with the right one.
    EXPECT_TRUE(db::recompute_account_roles(c));
    RawResponse r = send("POST", "/api/auth/login", fmt::format("username={}&password={}", name, kPassword));
    EXPECT_EQ(r.status, "200 OK") << r.body;
    return me(cookie_pair(r));
  }
};

// Paths no rights area lists are refused by the router before any route group is
// asked; admitted paths without a built arm fall through the dispatcher to the
// router's 404. Neither is ever a success or "不支援的考勤操作".
TEST_F(AttendanceRoutes, UnknownMethodsAndPathsAreNotHandled) {
  // Even the administrator gets these answers, so they come from the path or method and not from
  // missing rights.
  const Signed admin = setup_admin();
  struct Case {
    std::string method, target, status;
  } cases[] = {
      {"GET", "/api/attendance/", "403 Forbidden"},
      {"HEAD", "/api/attendance", "403 Forbidden"},
      {"PUT", "/api/attendance/policy", "403 Forbidden"},
      {"GET", "/api/attendance/shift/save", "403 Forbidden"},
      {"GET", "/api/attendance/POLICY", "403 Forbidden"},
      {"POST", "/api/attendance/workbench/assign", "404 Not Found"},
      {"GET", "/api/attendance/workbench/config", "404 Not Found"},
  };
  for (const auto& c : cases) {
    RawResponse r = send(c.method, c.target, {}, admin.cookie, admin.csrf);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(r.body.find("不支援的考勤操作"), std::string::npos) << c.target;
  }
}

// Asks the dispatcher without a router in front. An empty result means the request is not its own,
// which leaves the answer to the caller; a retired path does get an answer, 410.
TEST(AttendanceDispatcher, AnswersOnlyItsExactPathsAndMethods) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("d.db"));
  ASSERT_TRUE(conn);
  Headers headers;
  auth::Session session;
  // Both permissions are set so that a lack of rights cannot be the cause of an empty answer.
  session.permissions = {"attendance", "system"};
  db::FeatureModules modules;
  auto ask = [&](std::string_view method, std::string_view path) {
    const ApiRequest r{dir.file("d.db"), method, path, "", path, "", "", headers, *conn, session, modules, false,
                       std::nullopt};
    return attendance_api(r);
  };
  // Near misses of real routes: a trailing slash, a wrong method, a path with no arm. "/assign/"
  // is not handled here, while "/assign" just below answers 410.
  for (auto [method, path] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"GET", "/api/attendance/"}, {"HEAD", "/api/attendance"}, {"PUT", "/api/attendance/policy"},
           {"POST", "/api/attendance/workbench/assign"},
           {"GET", "/api/attendance/shift/save"}, {"POST", "/api/attendance/assign/"}})
    EXPECT_FALSE(ask(method, path).has_value()) << method << " " << path;
  auto gone = ask("POST", "/api/attendance/assign");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, "410 Gone");
  EXPECT_EQ(gone->body, kGone);
}

TEST_F(AttendanceRoutes, RetiredScheduleRoutesAnswerGoneWhateverTheyCarry) {
  const Signed admin = setup_admin();
  const std::pair<std::string, std::string> retired[] = {
      {"POST", "shift/save"},         {"POST", "shift/delete"},          {"POST", "roster/save"},
      {"POST", "assign"},             {"POST", "assignment/delete"},     {"POST", "person-schedule/save"},
      {"POST", "person-schedule/delete"}, {"POST", "person-schedule/copy-month"},
      {"POST", "person-schedule/save-month"}, {"GET", "roster-preview"}, {"GET", "person-schedule/month"},
  };
  for (const auto& [method, path] : retired) {
    // Each route is asked once bare and once with parameters; the answer must not depend on them.
    for (std::string_view extra : {"", "?id=3&month=2024-05"}) {
      // GET carries the parameters in the query, POST in the body on the next line, so each method
      // is tried with data where it would read it.
      const std::string target = fmt::format("/api/attendance/{}{}", path, method == "GET" ? extra : "");
      const std::string body = method == "POST" && !extra.empty() ? "id=3&data=%7B%22x%22%3A1%7D" : "";
      RawResponse r = send(method, target, body, admin.cookie, admin.csrf);
      EXPECT_EQ(r.status, "410 Gone") << target;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
      EXPECT_EQ(r.body, kGone) << target;
    }
  }
}

// Who the router lets through to the dispatcher: an admitted request reaches it;
// a refused one never does.
TEST_F(AttendanceRoutes, WhoReachesTheRoutes) {
  // The returned session is not needed, but the account is: account_with() takes its password hash
  // from it.
  setup_admin();
  struct Account {
    std::string name;
    std::vector<std::string> permissions;
    std::optional<int> person;
    bool manager = false;
  };
  // The order counts: "employee" creates person 41 before "manager" is made approver of that same
  // person. "nobody" holds a permission that opens none of the paths below, so it must be refused
  // throughout.
  const Account accounts[] = {
      {"staff", {"attendance"}, std::nullopt},
      {"sysadmin", {"system"}, std::nullopt},
      {"hr", {"people"}, std::nullopt},
      {"employee", {}, 41},
      {"manager", {}, std::nullopt, true},
      {"nobody", {"devices"}, std::nullopt},
  };
  struct Case {
    std::string method, path;
    std::set<std::string> admitted;  // the accounts that reach the dispatcher
  } cases[] = {
      {"GET", "/api/attendance/day", {"staff"}},
      {"GET", "/api/attendance/self/leave-balances", {"employee"}},
      {"POST", "/api/attendance/policy", {"staff", "sysadmin"}},
      {"GET", "/api/attendance/groups", {"staff", "sysadmin"}},
      {"POST", "/api/attendance/groups/save", {"staff", "sysadmin"}},
      {"GET", "/api/attendance/leave-balances", {"staff", "sysadmin", "hr"}},
      {"POST", "/api/attendance/leave-balances/adjust", {"staff", "sysadmin"}},
      {"POST", "/api/attendance/leave-balances/mode", {"staff", "sysadmin", "hr"}},
      {"GET", "/api/attendance/policy", {"staff", "employee", "manager"}},
      {"POST", "/api/attendance/leave/create", {"staff", "employee"}},
      {"GET", "/api/attendance/manager/queue", {"staff", "employee", "manager"}},
      {"POST", "/api/attendance/manager/review", {"staff", "employee", "manager"}},
      {"GET", "/api/attendance/manager/day", {"staff", "manager"}},
      {"GET", "/api/attendance/reports/overtime", {"staff", "manager"}},
      {"POST", "/api/attendance/leave/review", {"staff"}},
  };
  // Signs in each account once and reuses its session for all paths.
  std::map<std::string, Signed> signed_in;
  for (const auto& a : accounts) signed_in[a.name] = account_with(a.name, a.permissions, a.person, a.manager);
  auto admitted = [](const Case& c, const std::string& name) { return c.admitted.contains(name); };
  for (const auto& c : cases) {
    for (const auto& a : accounts) {
      const Signed& s = signed_in[a.name];
      // Sent without a body or query, so an arm may well refuse an admitted request for missing
      // fields. That is why only the router's own refusal text tells the two outcomes apart.
      RawResponse r = send(c.method, c.path, {}, s.cookie, s.csrf);
      if (admitted(c, a.name)) {
        // An admitted request gets past the router; the arm may still refuse it.
        EXPECT_NE(r.body, R"({"ok":false,"msg":"需要管理者權限"})") << a.name << " " << c.method << " " << c.path;
      } else {
        EXPECT_EQ(r.status, "403 Forbidden") << a.name << " " << c.method << " " << c.path << " " << r.body;
        EXPECT_EQ(r.body, R"({"ok":false,"msg":"需要管理者權限"})") << a.name << " " << c.path;
      }
    }
  }
}

// Guards the shape of the route table: no method and path pair twice, a fixed total, and fixed
// routes at the ends of the POST and GET lists.
TEST(AttendanceRouteTable, EveryRouteOnceRetiredOnesLastInTheirChain) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::vector<std::string_view> post_order;
  for (const auto& r : attendance_routes()) {
    // insert() reports false for a pair already seen, which names the duplicate in the failure
    // text.
    EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.method << " " << r.path;
    if (r.method == "POST") post_order.push_back(r.path);
  }
  // Adding or removing a route means changing this number too.
  EXPECT_EQ(seen.size(), 112u);
  EXPECT_EQ(post_order.back(), "/api/attendance/calendar/delete");
  // Third from the end, so exactly two POST routes may follow it, the last being calendar/delete.
  // A new POST route therefore belongs further up.
  EXPECT_EQ(post_order[post_order.size() - 3], "/api/attendance/person-schedule/save-month");
  // Overwritten on each GET route, so after the loop it holds the last one in table order.
  std::string_view last_get;
  for (const auto& r : attendance_routes())
    if (r.method == "GET") last_get = r.path;
  EXPECT_EQ(last_get, "/api/attendance/person-schedule/month");
}

TEST(AttendanceHelpers, DatesAndClockTexts) {
  // The form must match exactly: two-digit month and day, ASCII digits, hyphens, no blank in
  // front. The date must also exist, so 29 February passes in the leap year 2024 and the 30th does
  // not.
  struct DateCase {
    std::string text;
    bool ok;
  } dates[] = {{"2024-02-29", true}, {"2024-02-30", false}, {"2024-2-05", false},
               {"２０２４-02-05", false}, {"2024/02/05", false}, {" 2024-02-05", false}};
  for (const auto& c : dates) {
    auto d = parse_iso_date(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (!d) {
      EXPECT_EQ(d.error().message, "日期格式請使用 YYYY-MM-DD");
    }
  }
  // The strict reader trims blanks and rejects what is no time of day; the lenient one always
  // yields a number. "8:5" is 8 * 60 + 5 = 485 for both. The lenient one lets "24:00" be 1440 and
  // "08:60" be 540, ignores seconds, counts "ab" as hour 0, and takes "0830" without a colon as
  // 830 hours. It does not trim: " 08:30 " gives 0.
  struct ClockCase {
    std::string text;
    std::optional<std::int64_t> strict;
    std::int64_t lenient;
  } clocks[] = {
      {" 08:30 ", 510, 0}, {"8:5", 485, 485}, {"24:00", std::nullopt, 1440}, {"08:60", std::nullopt, 540},
      {"08:30:00", std::nullopt, 510}, {"08:30:59", std::nullopt, 510}, {"0830", std::nullopt, 830 * 60},
      {"ab:15", std::nullopt, 15}, {"", std::nullopt, 0},
  };
  for (const auto& c : clocks) {
    EXPECT_EQ(parse_hhmm_minutes(c.text), c.strict) << "[" << c.text << "]";
    EXPECT_EQ(lenient_clock_minutes(c.text), c.lenient) << "[" << c.text << "]";
  }
  // Entries are trimmed, sorted and made unique, and "word" is dropped without failing the rest:
  // four entries become two dates.
  EXPECT_EQ(parse_date_list(R"([" 2024-05-02","2024-05-01 ","2024-05-02","word"])"),
            (std::vector<std::string>{"2024-05-01", "2024-05-02"}));
  // The list has to be a JSON array; a bare date or blank text gives an empty list and no error.
  EXPECT_TRUE(parse_date_list("2024-05-01").empty());
  EXPECT_TRUE(parse_date_list("  ").empty());
}

TEST(AttendanceHelpers, DefaultDatesFollowTheDayCutoff) {
  test::FakeClock fake(1798831800000);  // 2027-01-01T19:30Z, 03:30 local on 2 January
  // Puts the fake time in place before anything below asks for the date.
  ScopedClock scoped{fake};
  test::TempDir dir;
  const std::string path = dir.file("c.db");
  auto conn = db::open_database(path);
  ASSERT_TRUE(conn);
  // The plain calendar date ignores the cutoff and is already 2 January.
  EXPECT_EQ(write_date(today_date()), "2027-01-02");
  // The case without a setting must come first, because each written cutoff stays in the database.
  // At 03:30 the default still counts as the previous day, while a 03:00 cutoff has passed. "4:00"
  // is not taken as 04:00, which would give 1 January.
  struct Case {
    std::optional<std::string> cutoff;
    std::string day;
  } cases[] = {{std::nullopt, "2027-01-01"}, {"03:00", "2027-01-02"}, {"4:00", "2027-01-02"}};
  for (const auto& c : cases) {
    if (c.cutoff) {
      ASSERT_TRUE(db::write_setting(*conn, "attendance_day_cutoff", *c.cutoff));
    }
    EXPECT_EQ(default_attendance_date(path), c.day) << c.cutoff.value_or("(none)");
  }
  // The folder does not exist, so the database cannot be opened, and the result falls back to the
  // calendar date.
  EXPECT_EQ(default_attendance_date(dir.file("missing/folder/x.db")), "2027-01-02");
}

// Works on a database file of its own without a server, for helpers that take a connection.
class AttendanceDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir.file("a.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  // Puts all steps into one text, such as "1:approved:|2:active:", so one comparison covers
  // numbers, states and notes. The inner query sets the order. A NULL note would make its step
  // vanish from the text, because SQLite's || yields NULL and GROUP_CONCAT skips it.
  std::string steps() {
    return conn->query_value<std::string>("SELECT GROUP_CONCAT(step_no||':'||status||':'||note,'|') FROM "
                                          "(SELECT * FROM attendance_request_steps ORDER BY step_no)")
        .value_or("?");
  }
  // Declared before conn, so the connection is closed before the folder is removed.
  test::TempDir dir;
  std::optional<db::Connection> conn;
};

TEST_F(AttendanceDb, EnsureMonthOpen) {
  // May is closed and June was reopened; only a month whose status is "closed" may block changes.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) VALUES"
      "('2024-05',1,'closed','{}','x',1),('2024-06',1,'reopened','{}','x',1)"));
  // An empty error means the month is open. The last three dates turn on the first seven bytes,
  // the length of "YYYY-MM". "2024-0" has only six, and in "2024-0年" the seventh falls inside a
  // three-byte character, so both are invalid. In "2024年-01" they end cleanly after 年, and no
  // closed month matches.
  struct Case {
    std::string date, error;
  } cases[] = {
      {"2024-05-31", "2024-05 已完成月結並鎖定；請由系統管理者重開後再更正資料"},
      {"2024-06-01", ""},
      {"2024-04-30", ""},
      {"2024-0", "日期格式無效"},
      {"2024-0年", "日期格式無效"},
      {"2024年-01", ""},
  };
  for (const auto& c : cases) {
    // Both forms must agree: one returns an error result, the other an optional text that is empty
    // when the month is open.
    auto r = ensure_month_open(*conn, c.date);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.date;
    EXPECT_EQ(ensure_month_open_text(*conn, c.date).value_or(""), c.error) << c.date;
  }
}

TEST_F(AttendanceDb, RecordRequestApproval) {
  const std::string path = dir.file("a.db");
  // These are static because the registered callback outlives this test and must not point into a
  // destroyed fixture.
  static std::atomic<int> dropped{0};
  static std::string watched;
  // The folder differs on each run, so the path is set again every time, while the callback is
  // registered once and drops are not counted twice.
  watched = path;
  static bool registered = false;
  if (!registered) {
    registered = true;
    db::register_request_cache([](const std::string& p) {
      if (p == watched) ++dropped;
    });
  }
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO users(user_no,name) VALUES(7,'p');"
      "INSERT INTO attendance_overtime_requests(id,user_no,work_date,start_time,end_time,reason,requested_by,status) "
      "VALUES(1,7,'2024-05-02','18:00','20:00','趕工作',1,'pending');"
      "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,status) VALUES"
      "('overtime',1,1,'主管審核','manager','approved'),('overtime',1,2,'部門審核','manager','active'),"
      "('overtime',1,3,'考勤人員審核','staff','waiting')"));
  // The request's own status decides what happens to the steps. While it is pending, the approval
  // changes none of them. Once it is approved, active step 2 is closed with the staff note and
  // waiting step 3 is cancelled; step 1, already approved, stays as it was.
  struct Case {
    std::string status;  // the request's status when the decision is recorded
    std::string steps;
  } cases[] = {
      {"pending", "1:approved:|2:active:|3:waiting:"},
      {"approved", "1:approved:|2:approved:考勤人員直接處理：ok|3:cancelled:依分層決行於第 2 關結案"},
  };
  for (const auto& c : cases) {
    // Set by hand, because record_request_approval() is called here on its own and does not update
    // the request row.
    ASSERT_TRUE(conn->execute("UPDATE attendance_overtime_requests SET status=?1 WHERE id=1", c.status));
    const int before = dropped;
    auto r = record_request_approval(*conn, "overtime", 1, 2, "approved", 5, true, "  ok ");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(steps(), c.steps) << c.status;
    // The caches must be dropped in both cases, even when no step changed.
    EXPECT_GT(dropped, before) << c.status;
  }
  // One row for each call: the approval is recorded for the pending request too. The note, passed
  // with blanks around it, is stored trimmed.
  EXPECT_EQ(conn->query_value<std::string>("SELECT GROUP_CONCAT(note) FROM attendance_request_approvals").value_or(""),
            "ok,ok");
  auto bad = record_request_approval(*conn, "vacation", 1, 1, "approved", 5, false, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "申請類型無效");
}

// Closing gives the active step the outcome and cancels the waiting one with a note that says why.
// A withdrawal is nobody's decision, so there the active step is cancelled as well, with an empty
// note. Staff approval without a note still leaves a standard text on the step.
TEST_F(AttendanceDb, ClosingStepsOfARejectedOrWithdrawnRequest) {
  struct Case {
    std::string decision;
    bool by_staff;
    std::string note, steps;
  } cases[] = {
      {"rejected", false, "理由不足", "1:rejected:理由不足|2:cancelled:申請已退回"},
      {"withdrawn", false, "", "1:cancelled:|2:cancelled:申請已撤回"},
      {"approved", true, "", "1:approved:考勤人員直接處理|2:cancelled:依分層決行於第 1 關結案"},
  };
  for (const auto& c : cases) {
    // Starts every case from the same two steps, since closing them changes both.
    ASSERT_TRUE(conn->exec_script(
        "DELETE FROM attendance_request_steps;"
        "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,status) VALUES"
        "('leave',4,1,'主管審核','manager','active'),('leave',4,2,'考勤人員審核','staff','waiting')"));
    ASSERT_TRUE(db::close_request_steps(*conn, "leave", 4, c.decision, 9, c.note, c.by_staff));
    EXPECT_EQ(steps(), c.steps) << c.decision;
  }
  // Now no step is active: the first is finished and the second still waits. The waiting step gets
  // the plain "approved" reason, and step 1 keeps the note from the last case above, because
  // finished steps are left alone.
  ASSERT_TRUE(conn->exec_script("UPDATE attendance_request_steps SET status='approved' WHERE step_no=1;"
                                "UPDATE attendance_request_steps SET status='waiting' WHERE step_no=2"));
  ASSERT_TRUE(db::close_request_steps(*conn, "leave", 4, "approved", 9, "", false));
  EXPECT_EQ(steps(), "1:approved:考勤人員直接處理|2:cancelled:申請已核准");
}

TEST(AttendanceCaches, MemoryDatabasesAreIgnored) {
  // Static because the callback stays registered after this test ends.
  static std::atomic<int> calls{0};
  db::register_request_cache([](const std::string& p) {
    // Counts the probe path and anything that looks like an in-memory name, and ignores other
    // paths, so databases used elsewhere in the same run do not disturb the number.
    if (p == "/tmp/veko-cache-probe.sqlite" || p.empty() || p.find("memory") != std::string::npos) ++calls;
  });
  // An empty name and the two in-memory spellings of SQLite must not reach the callbacks at all.
  for (std::string_view p : {"", ":memory:", "file::memory:?cache=shared"}) db::invalidate_db_caches(p);
  EXPECT_EQ(calls.load(), 0);
  // An ordinary path does reach the callback, which shows that the zero above was not due to a
  // callback that never runs.
  db::invalidate_db_caches("/tmp/veko-cache-probe.sqlite");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace veko::web
