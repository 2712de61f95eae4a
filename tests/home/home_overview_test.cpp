// The home cards on a migrated database, with the day board, request and balance
// answers given as their owners will give them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "db/open.h"
#include "home/home_overview.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "todos/sources.h"

namespace veko::home {
namespace {

using nlohmann::json;

// Builds the home cards from a fresh database in a temporary folder, under a fake clock set to
// 2027-01-01, with stub sources standing in for requests, balances and the day board. The
// constructor installs the stubs, each test calls cards() with a session, and the destructor
// installs an empty set. A test that adds a source to sources_ must install it again. Settings,
// users and payroll runs go in as plain SQL, and the next cards() call picks them up.
class HomeCards : public ::testing::Test {
 protected:
  // This reads dir_ in the initializer list, which works because dir_ is declared above conn_. The
  // fake clock is in place before the database opens for the same reason.
  HomeCards() : conn_(db::open_database(dir_.file("veko.sqlite")).value()) {
    person_.id = 2;
    person_.person_user_no = 8;
    // The captured this makes the stub read requests_ at call time, so a test can replace the text
    // after installation without installing again.
    sources_.pending_request_counts = [this](db::Connection&, std::uint32_t) -> Result<std::string> {
      return requests_;
    };
    // The expectations inside the stub check what the overview passes on: the person's number 8,
    // not the account id 2, and the year of the fake date. Of the three rows, the one with a
    // numeric available_days reaches the card; the null and the string "5" are left out.
    sources_.person_leave_balances = [](db::Connection&, std::uint32_t user_no, int year) -> Result<std::string> {
      EXPECT_EQ(user_no, 8u);
      EXPECT_EQ(year, 2027);
      return std::string(R"({"rows":[{"label":"特休","available_days":3.5,"used_days":1},
        {"label":"病假","available_days":null},{"label":"事假","available_days":"5"}]})");
    };
    // One source serves two cards. The search "#8" is the person's own row, and any other query
    // gets the totals that the team card shows.
    sources_.daily_page_json = [](db::Connection&, const todos::DailyPageQuery& q) -> Result<std::string> {
      if (q.search == "#8")
        return std::string(R"({"total":1,"rows":[{"status":"正常","first":"08:01","day_type":"workday",
          "shift":{"name":""}}]})");
      return std::string(R"({"total":4,"summary":{"late":1},"rows":[]})");
    };
    todos::install_todo_sources(sources_);
  }
  // The request stub holds a pointer to this fixture, so the sources must be emptied before the
  // object goes away.
  ~HomeCards() override { todos::install_todo_sources({}); }
  // ASSERT_TRUE leaves this helper, not the calling test; a test goes on after a failed script,
  // with the failure recorded.
  void exec(const std::string& sql) {
    auto done = conn_.exec_script(sql);
    ASSERT_TRUE(done) << sql << " " << (done ? "" : done.error().message);
  }
  json cards(const auth::Session& s) { return build_home_overview(conn_, s); }

  // The order of these members matters: the clock comes before the scope that refers to it, and
  // the folder before the connection whose file lies in it. Destruction runs in reverse, so the
  // connection closes before its folder is removed.
  test::FakeClock fake_;
  ScopedClock scoped_{fake_};
  test::TempDir dir_;
  db::Connection conn_;
  todos::TodoSources sources_;
  auth::Session person_;
  // Three empty lists are the starting state, which gives zero for each count in my_requests.
  std::string requests_ = R"({"leaves":[],"overtime":[],"corrections":[]})";
};

TEST_F(HomeCards, ThePersonsOwnCards) {
  json c = cards(person_);
  // The stub row has no "last", so the card carries null. Its shift name is empty, so the shift
  // falls back to the day type, "workday". A balance without pending_days also shows null.
  EXPECT_EQ(c["me"], json::parse(R"({"date":"2027-01-01","view":true,"today":{"status":"正常","first":"08:01",
    "last":null,"shift":"workday"},"balances":[{"label":"特休","available_days":3.5,"used_days":1,
    "pending_days":null}]})"));
  EXPECT_EQ(c["quick"], json::parse(R"(["leave"])"));
  EXPECT_EQ(c["my_requests"]["counts"], json::parse(R"({"pending":0,"approved":0,"rejected":0})"));

  // Turning the view off removes the attendance parts but leaves the balances, and the overtime
  // switch adds a second quick entry after "leave".
  exec("INSERT INTO app_settings(key,value) VALUES('self_service_view','0'),('self_service_overtime','1')");
  c = cards(person_);
  EXPECT_FALSE(c["me"].contains("today"));
  EXPECT_FALSE(c["me"].contains("month"));
  EXPECT_TRUE(c["me"].contains("balances"));
  EXPECT_EQ(c["me"]["view"], false);
  EXPECT_EQ(c["quick"], json::parse(R"(["leave","overtime"])"));

  // These cards need a person number on the session; an account without one gets none of the three
  // keys, rather than empty cards.
  auth::Session nobody = person_;
  nobody.person_user_no.reset();
  for (const char* key : {"me", "quick", "my_requests"}) EXPECT_FALSE(cards(nobody).contains(key)) << key;
  // With the attendance module off, the same three keys disappear even for a session that has a
  // person number.
  exec("INSERT INTO app_settings(key,value) VALUES('module_attendance','off')");
  for (const char* key : {"me", "quick", "my_requests"}) EXPECT_FALSE(cards(person_).contains(key)) << key;
}

TEST_F(HomeCards, FiveRecentRequestsNewestFirst) {
  // Seven requests across the three lists, so that the limit of five cuts off two: the overtime
  // created on 2026-11-30 and the correction created on 2026-10-01.
  requests_ = R"({"leaves":[
      {"status":"pending","created_at":"2027-01-01 09:00:00","start_date":"2027-01-05","leave_type":"特休"},
      {"status":"approved","created_at":"2026-12-01 09:00:00","start_date":"2026-12-05"},
      {"status":"cancelled","created_at":"2026-12-31 09:00:00","start_date":"2027-01-02"}],
    "overtime":[{"status":"rejected","created_at":"2026-12-30 09:00:00","work_date":"2026-12-29","stage":2},
      {"status":"pending","created_at":"2026-11-30 09:00:00","work_date":"2026-11-29"}],
    "corrections":[{"status":"approved","created_at":"2026-12-31 09:00:00","punch_date":"2026-12-30"},
      {"status":"pending","created_at":"2026-10-01 09:00:00","punch_date":"2026-09-30"}]})";
  json mine = cards(person_)["my_requests"];
  // The counts cover all seven requests, not just the five shown. The cancelled leave falls under
  // no count, so 3 + 2 + 1 makes six, yet it still appears among the recent ones.
  EXPECT_EQ(mine["counts"], json::parse(R"({"pending":3,"approved":2,"rejected":1})"));
  ASSERT_EQ(mine["recent"].size(), 5u);
  std::vector<std::string> order;
  // Each kind takes its date from a different field: start_date for leave, work_date for overtime
  // and punch_date for corrections.
  for (const auto& r : mine["recent"]) order.push_back(r["kind"].get<std::string>() + ":" + r["date"].get<std::string>());
  // Equal created_at keep the walking order: the leave list before the corrections.
  EXPECT_EQ(order, (std::vector<std::string>{"leave:2027-01-05", "leave:2027-01-02", "correction:2026-12-30",
                                             "overtime:2026-12-29", "leave:2026-12-05"}));
  EXPECT_EQ(mine["recent"][0]["label"], "特休");
  // Index 3 is the rejected overtime, whose stage is carried over from the source.
  EXPECT_EQ(mine["recent"][3]["stage"], 2);
}

TEST_F(HomeCards, HeadCountsAndThePayrollRun) {
  auth::Session hr;
  hr.id = 3;
  hr.permissions = {"people", "payroll"};
  // Each row tests one boundary of the month 2027-01. 甲 starts within it, 乙 ends within it, 丙 ends
  // one day after it, 丁 has empty dates, and 會員 is of the kind "member".
  exec("INSERT INTO users(user_no,name,employment_status,employment_start,employment_end) VALUES"
       "(1,'甲','active','2027-01-03',NULL),(2,'乙','inactive','2020-01-01','2027-01-20'),"
       "(3,'丙','leave_pending','2019-05-01','2027-02-01'),(4,'丁','active','','');"
       "INSERT INTO users(user_no,name,person_kind,employment_start) VALUES(5,'會員','member','2027-01-02')");
  json c = cards(hr);
  // Active are 甲, 丙 and 丁: a pending leaver counts, and so does 甲, who starts two days after the
  // fake date. The member's start on 2027-01-02 does not add a hire.
  EXPECT_EQ(c["hr"], json::parse(R"({"month":"2027-01","active":3,"hires":1,"leaves":1})"));
  // Without a run for the month the card still appears, with a null status and a label of its own.
  EXPECT_EQ(c["payroll"], json::parse(R"({"month":"2027-01","status":null,"label":"未試算"})"));
  EXPECT_EQ(c["reports"], true);
  EXPECT_FALSE(c.contains("system"));
  EXPECT_FALSE(c.contains("me"));

  const std::pair<const char*, const char*> runs[] = {{"preview", "待覆核"}, {"approved", "已定稿"}, {"reopened", "已重開"}};
  int version = 0;
  for (const auto& [status, label] : runs) {
    // The version goes up each round because the earlier runs stay in the table; the label must
    // follow the newest one. The doubled braces come out of fmt as a literal {}.
    exec(fmt::format("INSERT INTO payroll_runs(month,version,status,snapshot_json,snapshot_sha256,created_by) VALUES"
                     "('2027-01',{},'{}','{{}}','',1)",
                     ++version, status));
    EXPECT_EQ(cards(hr)["payroll"]["label"], label) << status;
  }
}

TEST_F(HomeCards, SystemHalvesAndTheDateFallback) {
  auth::Session admin;
  admin.id = 1;
  admin.permissions = {"system"};
  // The answer carries more than the card needs: "ok" and "time" are dropped. No update source is
  // installed, so that half is null instead of taking the whole card away.
  sources_.backup_status = [](db::Connection&) -> Result<std::string> {
    return std::string(R"({"ok":true,"status":"failed","last_date":"2026-12-31","detail":"磁碟已滿","time":"03:00"})");
  };
  todos::install_todo_sources(sources_);
  EXPECT_EQ(cards(admin)["system"], json::parse(R"({"backup":{"status":"failed","last_date":"2026-12-31",
    "detail":"磁碟已滿"},"update":null})"));
  EXPECT_FALSE(cards(admin).contains("reports"));

  fake_.set_unix_ms(1798831800000);  // 2027-01-01 19:30 UTC, 03:30 local: still the 1st's attendance day
  EXPECT_EQ(cards(person_)["me"]["date"], "2027-01-01");
  // "soon" is not a time of day, so no cutoff applies and the local calendar date counts: 03:30 on
  // the 2nd gives 2027-01-02.
  exec("UPDATE app_settings SET value='soon' WHERE key='attendance_day_cutoff'");
  EXPECT_EQ(cards(person_)["me"]["date"], "2027-01-02");
}

TEST_F(HomeCards, TheTeamCardNeedsBothSources) {
  auth::Session boss;
  boss.id = 6;
  boss.is_manager = true;
  // The day board source is already installed by the fixture; the manager queue is not, and that
  // alone withholds the card.
  EXPECT_FALSE(cards(boss).contains("team"));
  // The expectations pin the query: the boss's account id, the "all" filter and the first page.
  sources_.manager_queue = [](db::Connection&, std::int64_t account, std::string_view filter,
                              std::int64_t page) -> Result<std::string> {
    EXPECT_EQ(account, 6);
    EXPECT_EQ(filter, "all");
    EXPECT_EQ(page, 1);
    return std::string(R"({"pending_total":7,"rows":[1,2,3,4,5,6,7]})");
  };
  todos::install_todo_sources(sources_);
  // The pending list is cut to five entries while pending_total keeps the queue's own figure of 7.
  EXPECT_EQ(cards(boss)["team"], json::parse(R"({"date":"2027-01-01","total":4,"summary":{"late":1},
    "pending_total":7,"pending":[1,2,3,4,5]})"));
}

}  // namespace
}  // namespace veko::home
