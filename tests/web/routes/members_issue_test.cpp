// Member issue, batch issue and recycle through the real local router, with a
// controller simulated on 127.0.0.x and the fake clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "db/open.h"
#include "db/settings.h"
#include "event/apply_runner.h"
#include "support/fake_clock.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "support/scoped_env.h"
#include "support/simulator/controller_sim.h"

namespace veko {
namespace {

using nlohmann::json;

// Escapes every byte, plain letters included ("a" becomes %61), so tabs, commas, quotes and line
// breaks in a batch text reach the route unchanged.
std::string enc(const std::string& value) {
  std::string out;
  for (unsigned char c : value) out += fmt::format("%{:02X}", c);
  return out;
}

// Members are built in declaration order, so the fake clock is in force before the server starts
// and until after it stops. 1798761600000 ms is 2027-01-01 00:00 UTC; two hours more is 02:00 UTC,
// or 10:00 at UTC+8. The expected dates in these tests are counted from that moment.
class MemberIssueRoutes : public ::testing::Test {
 protected:
  test::ScopedEnv env_;
  // 2027-01-01 10:00 local.
  test::FakeClock fake_{1798761600000 + 2 * 3600 * 1000};
  ScopedClock scoped_{fake_};
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);

  void SetUp() override {
    env_.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
    auto conn = db();
    ASSERT_TRUE(db::write_setting(conn, "module_members", "on"));
  }

  db::Connection db() const { return db::open_database(server_.database_path()).value(); }
  // Turns each outcome into text, so a NULL or a failed query shows up in the EXPECT_EQ output
  // instead of ending the test. SQL's || gives NULL when one operand is NULL, so a joined query
  // reading "<null>" means that some column was empty.
  std::string one(const std::string& sql) const {
    auto v = db().query_value<std::optional<std::string>>(sql);
    return v ? v->value_or("<null>") : "<error " + v.error().message + ">";
  }
  // Parsing runs with exceptions off: a body that is not JSON becomes a discarded value rather
  // than a throw here.
  json post(std::string_view path, const std::string& form) const {
    return json::parse(admin_.post(path, form).body, nullptr, false);
  }
  // The name is fixed, so extra has to begin with "&".
  json issue(const std::string& extra) const { return post("/api/members/issue", "name=" + enc("王小明") + extra); }
  // Preview and apply get the identical text, which lets a test check both against the same rows.
  json batch(bool apply, const std::string& text) const {
    return post(apply ? "/api/members/batch/apply" : "/api/members/batch/preview", "text=" + enc(text));
  }
};

// The start day counts as the first day: three days from 2027-01-03 are the 3rd, 4th and 5th.
TEST_F(MemberIssueRoutes, DayPlanEndsByItsDaysFromTheStartDay) {
  const json r = issue("&phone=0912&plan=3day&start=2027-01-03");
  ASSERT_EQ(r["ok"], true) << r;
  const auto no = r["user_no"].get<int>();
  EXPECT_EQ(r["until"], "2027-01-05");
  EXPECT_TRUE(r["msg"].get<std::string>().starts_with(fmt::format("已發給 王小明（#{}），三日到 2027-01-05；", no))) << r;
  EXPECT_EQ(one(fmt::format("SELECT person_kind||'|'||employment_status||'|'||employment_start||'|'||alias FROM users "
                            "WHERE user_no={}", no)),
            "member|active|2027-01-03|王小明");
  // The upper 16 bits of the tag are the first half of the card number: 4259905792 >> 16 is 65001.
  // Such tags exceed a signed 32-bit int, hence stoll.
  const auto card = std::stoll(one(fmt::format("SELECT card_tag FROM users WHERE user_no={}", no)));
  EXPECT_GE(card >> 16, 65000) << "a QR-only number";
  // The year is stored with two digits, 27 for 2027. The last field compares the group with the
  // built-in "all" group, so 1 means they match.
  EXPECT_EQ(one(fmt::format("SELECT mode||'|'||expire_enable||'|'||expire_y||'-'||expire_m||'-'||expire_d||'|'||"
                            "(group_id=(SELECT id FROM roveva_groups WHERE builtin='all')) FROM user_roveva "
                            "WHERE user_no={}", no)),
            "1|1|27-1-5|1");
  // A day plan leaves valid_until empty; its end is carried by the expiry date in user_roveva
  // alone.
  EXPECT_EQ(one(fmt::format("SELECT plan_id||'|'||plan_name||'|'||COALESCE(valid_until,'none') FROM member_profiles "
                            "WHERE user_no={}", no)),
            "3day|三日|none");
  EXPECT_EQ(one(fmt::format("SELECT phone FROM legacy_user_profiles WHERE user_no={}", no)), "0912");
  EXPECT_EQ(one("SELECT target||'|'||outcome FROM auth_audit WHERE action='member_issue'"),
            fmt::format("user_no={}|3day until 2027-01-05", no));
}

// The start day in the form is two days ahead, yet the hour runs from the request: 10:00 plus one
// hour is 11:00 today.
TEST_F(MemberIssueRoutes, HourPlanEndsOneHourAfterTheRequestWhateverTheStartDay) {
  const json r = issue("&plan=1h&start=2027-01-03");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["until"], "2027-01-01 11:00");
  // The expiry in user_roveva holds only a day, so the exact end of an hour plan is kept here as
  // well.
  EXPECT_EQ(one("SELECT valid_until FROM member_profiles"), "2027-01-01 11:00:00");
  EXPECT_EQ(one("SELECT expire_y||'-'||expire_m||'-'||expire_d FROM user_roveva"), "27-1-1");
}

// The accepted time is exactly one year after the fake now, 2027-01-01 10:00; the refused one is
// two days later.
TEST_F(MemberIssueRoutes, EndTimeAtMostAYearAhead) {
  EXPECT_EQ(issue("&plan=month&term=until&until=2028-01-03T10:00")["msg"], "結束時間最多一年內");
  const json r = issue("&plan=month&term=until&until=2028-01-01T10:00");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["until"], "2028-01-01 10:00");
}

TEST_F(MemberIssueRoutes, RefusalsCreateNothing) {
  // Several values sit one step outside the limit: 41 characters for 40, 73 hours for 72, the day
  // before the fake today, and one minute before the fake now. Each form has a single fault, so
  // its message names the check that fired.
  const std::pair<std::string, std::string> cases[] = {
      {"name=&plan=day", "姓名必填（40 字內）"},
      {"name=" + enc(std::string(41, 'a')) + "&plan=day", "姓名必填（40 字內）"},
      {"name=a&phone=" + std::string(31, '1') + "&plan=day", "電話太長"},
      {"name=a&plan=nope", "找不到這個方案，或方案已停用"},
      {"name=a&plan=day&start=2027-01-32", "開始日格式須為 YYYY-MM-DD"},
      {"name=a&plan=day&start=2026-12-31", "開始日不能早於今天"},
      {"name=a&plan=day&term=week", "期限選法無效"},
      {"name=a&plan=day&term=hours&hours=73", "小時要在 1～72"},
      {"name=a&plan=day&term=until&until=2027-01-01T09:59", "結束時間要晚於現在"},
  };
  for (const auto& [form, msg] : cases) EXPECT_EQ(post("/api/members/issue", form)["msg"], msg) << form;
  EXPECT_EQ(one("SELECT COUNT(*) FROM users"), "0");
}

// A failure after the person save must not leave an active member with a card
// behind (a retry would then make a second one).
TEST_F(MemberIssueRoutes, FailureAfterThePersonSaveLeavesNoPerson) {
  // The trigger aborts the insert into member_profiles, which comes after the person has been
  // saved, so the test only passes if that earlier write is rolled back too.
  ASSERT_TRUE(db().execute("CREATE TRIGGER no_profiles BEFORE INSERT ON member_profiles BEGIN "
                           "SELECT RAISE(ABORT,'磁碟已滿'); END"));
  const json r = issue("&plan=day");
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_NE(r["msg"].get<std::string>().find("磁碟已滿"), std::string::npos) << r;
  // Five counts are added into one number. None can be negative, so "0" proves that each table,
  // including the audit and the job queue, is empty.
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM users)+(SELECT COUNT(*) FROM person_identity)+(SELECT COUNT(*) FROM "
                "user_roveva)+(SELECT COUNT(*) FROM auth_audit WHERE action='member_issue')+(SELECT COUNT(*) FROM "
                "apply_jobs)"),
            "0");
}

// Follows one member along the whole path: the route saves the person and queues a job, the test
// runs the queue, and the simulator's stored record is compared with the database.
TEST_F(MemberIssueRoutes, IssuedMemberReachesTheSimulatedController) {
  sim::ControllerSim door{sim::Series::E, 1, "127.0.0.2"};
  ASSERT_TRUE(door.start());
  // The address has the form host:port and is read after start(), then split at the colon for the
  // device form.
  const std::string host = door.address().substr(0, door.address().find(':'));
  const std::string port = door.address().substr(door.address().find(':') + 1);
  const json added = post("/api/device/save", fmt::format("host={}&port={}&node=1&name=門&model=E", host, port));
  ASSERT_EQ(added["ok"], true) << added;
  const json r = issue("&plan=3day");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_TRUE(r["job"].is_number()) << r;
  EXPECT_EQ(r["queued"], 1);
  const auto no = r["user_no"].get<std::uint16_t>();
  const auto card = static_cast<std::uint32_t>(std::stoll(one(fmt::format("SELECT card_tag FROM users WHERE user_no={}", no))));
  auto conn = db();
  const std::string key = added["key"].get<std::string>();
  // The part of the device key before "@" is the address under which the apply items are run.
  const std::string address = key.substr(0, key.find('@'));
  // The test drives the queue itself. True means call again, false means nothing is left, and an
  // error ends the loop as well, so the ASSERT after it tells the last two apart.
  auto ran = event::run_apply_items(conn, address);
  while (ran && *ran) ran = event::run_apply_items(conn, address);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(one("SELECT state FROM apply_items"), "verified");
  door.with_state([&](sim::SimState& s) {
    // Inside the lambda a failed ASSERT returns only from the lambda, which is enough to keep at()
    // from throwing on a missing user.
    ASSERT_TRUE(s.users_e.contains(no));
    const sim::PersonE p = sim::decode_person_e(s.users_e.at(no));
    EXPECT_EQ(p.card, card);
    EXPECT_EQ(p.mode, 1);
    EXPECT_TRUE(p.expire_enable);
    // Without a start day the plan begins today, so three days from 2027-01-01 end on 01-03.
    EXPECT_EQ(p.expire, (std::array<std::uint8_t, 3>{27, 1, 3}));
  });
}

// The columns are name, phone, plan, start and end, with the last two empty. Names and phones
// carry the index (row 1 has 0900000001), which keeps the rows clear of the duplicate-name check.
std::string rows(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += fmt::format("會員{},09{:08},月會員,,\n", i, i);
  return text;
}

TEST_F(MemberIssueRoutes, BatchOfFiveHundredIsReadAndOneMoreRefused) {
  const json ok = batch(false, rows(500));
  // A preview of 500 rows is long, so a failure prints only its first 300 bytes.
  ASSERT_EQ(ok["ok"], true) << ok.dump().substr(0, 300);
  EXPECT_EQ(ok["good"], 500);
  EXPECT_EQ(ok["bad"], 0);
  EXPECT_EQ(ok["free"], 5000);
  EXPECT_EQ(batch(false, rows(501))["msg"], "一次最多 500 位；請分批");
  // Apply enforces the row limit by itself and does not rely on a preview having been made.
  EXPECT_EQ(batch(true, rows(501))["msg"], "一次最多 500 位；請分批");
  EXPECT_EQ(batch(false, "\n  \n")["msg"], "沒有讀到任何資料列");
  EXPECT_EQ(one("SELECT COUNT(*) FROM users"), "0");
}

// Sixteen lines give fourteen rows, since the header and the blank line are dropped. The expected
// results are indexed by row from 0, while "line" in the answer counts lines of the text from 1.
TEST_F(MemberIssueRoutes, BatchRowsAndTheirChecks) {
  const std::string text =
      "姓名,電話,方案,開始,到期\n"
      "\n"
      "\"林,大\",0911,三日,2027/01/02,\n"
      "陳一\t\t1 小時\t\t\n"
      "王二,,月會員,2027-01-02,3h\n"
      "李三,,月會員,,2027-03-01 21:30\n"
      "姓名,,月會員,,\n"
      "林,大,,三日\n"
      "周,,年卡,,\n"
      ",,三日,,\n"
      "吳,,三日,2026-12-31,\n"
      "鄭,,三日,x,\n"
      "何,,三日,,2026-12-01\n"
      "許,,三日,,soon\n"
      "\"林,大\",,三日,,\n"
      "馮,,三日,,99h\n";
  const json r = batch(false, text);
  ASSERT_EQ(r["ok"], true) << r;
  const json& got = r["rows"];
  ASSERT_EQ(got.size(), 14u) << got;
  EXPECT_EQ(got[0], json::parse(R"({"line":3,"name":"林,大","phone":"0911","plan":"三日","start":"2027-01-02","until":"2027-01-04"})"));
  EXPECT_EQ(got[1]["until"], "2027-01-01 11:00") << "an hour plan counts from now";
  EXPECT_EQ(got[2]["until"], "2027-01-02 03:00") << "3h from tomorrow's midnight";
  EXPECT_EQ(got[3]["until"], "2027-03-01 21:30");
  // Row 5 is the unquoted 林,大: its name splits in two, everything shifts by one cell and the plan
  // cell ends up empty. Row 12 repeats the name of row 0, and only the later one is marked.
  const std::pair<std::size_t, std::string> errors[] = {
      {4, ""},  // "姓名" in second place is a name
      {5, "找不到方案「」（要和會員設定裡啟用中的方案名稱一樣）"},
      {6, "找不到方案「年卡」（要和會員設定裡啟用中的方案名稱一樣）"},
      {7, "姓名必填（40 字內）"},
      {8, "開始日不能早於今天"},
      {9, "開始日格式要 YYYY-MM-DD"},
      {10, "到期日不能早於開始日"},
      {11, "到期欄要填日期、日期＋時刻（2026-12-01 21:30）或小時（3h）"},
      {12, "檔案裡有同名的人，請確認是不是重複"},
      {13, "小時要在 1～72"},
  };
  // Good rows have no "error" key, so value() with an empty default covers row 4.
  for (const auto& [i, msg] : errors) EXPECT_EQ(got[i].value("error", ""), msg) << got[i];
  EXPECT_EQ(r["good"], 5);
  EXPECT_EQ(r["bad"], 9);
  // One bad row stops the whole batch, so the five good rows are not created either.
  EXPECT_EQ(batch(true, text)["msg"], "有 9 列有問題；請先修正檔案再發行（整批未建立）");
  // Pasted from a spreadsheet with the name cell empty: the cells keep their places.
  const json shifted = batch(false, "\t0911\t三日\t\t\r\n");
  // The leading tab must survive line trimming; otherwise the phone would move into the name
  // column.
  EXPECT_EQ(shifted["rows"][0]["phone"], "0911") << shifted;
  EXPECT_EQ(shifted["rows"][0]["error"], "姓名必填（40 字內）") << shifted;
  EXPECT_EQ(one("SELECT COUNT(*) FROM users"), "0");
}

// The separator is found per line: the first row uses commas and the second tabs, within one text.
TEST_F(MemberIssueRoutes, BatchApplyIssuesEachRowAndOneJob) {
  const json r = batch(true, "甲,,三日,,\n乙\t0922\t1 小時\t\t\n");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["created"], 2);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["rows"][0]["result"], "#1");
  EXPECT_EQ(r["rows"][1]["result"], "#2");
  EXPECT_EQ(r["job"], nullptr) << "no controller to write";
  EXPECT_EQ(r["msg"], "已建立 2 位；尚未寫入卡機（沒有勾選要套用的卡機）");
  // The day plan has no exact end and shows "-"; the hour plan ends at 11:00, one hour after the
  // fake now.
  EXPECT_EQ(one("SELECT group_concat(user_no||'='||COALESCE(valid_until,'-'),',') FROM member_profiles"),
            "1=-,2=2027-01-01 11:00:00");
  // Each member gets an audit entry of their own, and the batch adds one more under another
  // action.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='member_issue'"), "2");
  EXPECT_EQ(one("SELECT target||'|'||outcome FROM auth_audit WHERE action='member_batch_issue'"), "2 位|failed 0");
}

TEST_F(MemberIssueRoutes, RecycleWaitsForTheRecycleDaysAfterExpiry) {
  auto seeded = db().exec_script(
      "INSERT INTO users(user_no,card_tag,name,person_kind) VALUES(3,4259905792,'早一天','member'),"
      "(4,4259905793,'滿了','member'),(5,4259905794,'撤銷','member'),(6,7,'職員','staff');"
      "INSERT INTO person_identity(user_no) VALUES(3),(4),(5),(6);"
      // Expired on 2026-12-26 and 2026-12-25: seven recycle days end on 2027-01-02 and 2027-01-01.
      "INSERT INTO user_roveva(user_no,mode,zone,group_id,expire_enable,expire_y,expire_m,expire_d) VALUES"
      "(3,1,0,0,1,26,12,26),(4,1,0,0,1,26,12,25),(5,0,0,0,1,27,12,31);");
  ASSERT_TRUE(seeded) << seeded.error().message;
  // Expiry on 12-26 plus seven days is 01-02, one day after the fake today, so #3 has to wait.
  EXPECT_EQ(post("/api/members/recycle", "user_no=3")["msg"], "#3 還不能回收：要先撤銷，或到期滿 7 天");
  EXPECT_EQ(post("/api/members/recycle", "user_no=6")["msg"], "#6 不是會員");
  // #4 expired on 12-25 and reaches its seventh day today. #5 would be valid until 2027-12-31, but
  // mode 0 marks it revoked, which needs no waiting.
  for (int no : {4, 5}) {
    const json r = post("/api/members/recycle", fmt::format("user_no={}", no));
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(r["msg"].get<std::string>().starts_with(fmt::format("已刪除 #{}", no))) << r;
  }
  // The inner ORDER BY gives group_concat its rows sorted, so the text can be compared. The two
  // refused numbers are still there.
  EXPECT_EQ(one("SELECT group_concat(user_no) FROM (SELECT user_no FROM users ORDER BY user_no)"), "3,6");
  EXPECT_EQ(one("SELECT group_concat(target) FROM auth_audit WHERE action='member_recycle'"), "user_no=4,user_no=5");
}

}  // namespace
}  // namespace veko
