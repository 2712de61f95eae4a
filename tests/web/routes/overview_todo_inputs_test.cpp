// The to-do list and home cards of GET /api/overview read the request and
// day-board services the server installs: an overdue request, pending requests
// for staff, the manager's team queue and team day check (only the team), and
// the person's own requests with whom they wait for. The clock stands at
// 2027-01-01 08:00 local, a Friday.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "web/routes/request_routes_fixture.h"

namespace veko::test {
namespace {

using nlohmann::json;

// Returns a pointer into the given array, or null when no item has the key. The caller must keep
// the array in a named variable for as long as the pointer is used.
const json* find(const json& todos, const std::string& key) {
  for (const auto& t : todos)
    if (t.value("key", "") == key) return &t;
  return nullptr;
}

// Fixture with persons 1, 2 and 3 and a manager account linked to person 2 whose team is person 1
// alone. The helpers write requests and punches straight into the database; overview() then reads
// the result as a given account.
class OverviewInputs : public RequestRoutes {
 protected:
  void SetUp() override {
    // No attendance group schedules anyone: an unscheduled day with punches is the exception.
    exec("DELETE FROM attendance_groups; DELETE FROM attendance_group_history;");
    for (int u : {1, 2, 3}) person(u);
    // Puts person 1 on the manager's team. Person 3 gets no such row and serves as the outsider in
    // the tests.
    exec(fmt::format("INSERT INTO approval_people(account_id,user_no,mode) VALUES({},1,'include')", id_of("mgr")));
  }
  // person_id is the user number plus 100, so person 1 is 101; rows written by hand in a test must
  // follow the same rule.
  std::int64_t correction(int user_no, const std::string& created_at) {
    exec(fmt::format("INSERT INTO attendance_corrections(user_no,person_id,work_date,punch_date,punch_time,punch_kind,"
                     "reason,created_by,created_at) VALUES({},{},'2027-01-01','2027-01-01','09:00','in','忘了打卡',1,"
                     "'{}')",
                     user_no, 100 + user_no, created_at));
    // The highest id is that of the row just inserted, since nothing else adds corrections in
    // between.
    return std::stoll(one("SELECT MAX(id) FROM attendance_corrections"));
  }
  // The work date and the filing time are separate, so a request can be filed long ago and still
  // concern today.
  std::int64_t overtime(int user_no, const std::string& work_date, const std::string& created_at) {
    exec(fmt::format("INSERT INTO attendance_overtime_requests(user_no,person_id,work_date,start_time,end_time,reason,"
                     "requested_by,created_at) VALUES({},{},'{}','18:00','20:00','趕工',1,'{}')",
                     user_no, 100 + user_no, work_date, created_at));
    return std::stoll(one("SELECT MAX(id) FROM attendance_overtime_requests"));
  }
  void punch(int user_no, const char* time) {
    exec(fmt::format("INSERT INTO punches(user_no,date,time,source) VALUES({},'2027-01-01','{}','device')", user_no,
                     time));
  }
  static json overview(const SignedClient& who) {
    json o = get(who, "/api/overview");
    // A source that failed would otherwise look like an empty list, and tests that expect an item
    // to be absent would pass wrongly. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value.
    EXPECT_EQ(o.value("todo_failures", json::array()), json::array()) << o.dump();
    return o;
  }
  // Initialised when the fixture is constructed, hence before SetUp, which looks up the account's
  // id by name.
  SignedClient mgr_ = account("mgr", {}, 2);
};

TEST_F(OverviewInputs, ManagerGetsTheTeamQueueAndOnlyTheTeamsDayCheck) {
  const auto id = correction(1, "2027-01-01 07:00:00");
  steps("correction", id, {{"主管審核", "manager", id_of("mgr")}});
  // Both people punch on an unscheduled day, so both are exceptions; what differs is whether the
  // manager is responsible for them.
  punch(1, "07:30");
  punch(3, "07:40");  // not on the manager's team

  json o = overview(mgr_);
  const json& todos = o["todos"];
  const json* queued = find(todos, fmt::format("team_request:correction:{}", id));
  ASSERT_TRUE(queued) << todos.dump();
  EXPECT_EQ((*queued)["title"], "待覆核補登");
  EXPECT_EQ((*queued)["subject"], "員工1 · #1");
  const json* day = find(todos, "attendance_review:2027-01-01:1");
  ASSERT_TRUE(day) << todos.dump();
  EXPECT_EQ((*day)["reason"], "未排班有打卡");
  // The meta line joins the date, the missing shift and the punch time that caused the exception.
  EXPECT_EQ((*day)["meta"], "2027-01-01 · 尚未指派班表 · 07:30");
  EXPECT_FALSE(find(todos, "attendance_review:2027-01-01:3")) << "another team's person stays out";

  ASSERT_TRUE(o.contains("team")) << o.dump();
  // The team counts person 1 alone, so person 3's presence in the data must not change the total.
  EXPECT_EQ(o["team"]["total"], 1);
  EXPECT_EQ(o["team"]["pending_total"], 1);
  ASSERT_EQ(o["team"]["pending"].size(), 1u);
  EXPECT_EQ(o["team"]["pending"][0]["id"], id);
}

TEST_F(OverviewInputs, StaffGetTheOverdueRequestOnceAndTodaysPendingOnes) {
  // Filed a week ago and still at the manager: overdue; dated today as well, so
  // the staff list names it too and the overdue item must win.
  const auto late = overtime(1, "2027-01-01", "2026-12-24 09:00:00");
  steps("overtime", late, {{"主管審核", "manager", id_of("mgr")}});
  const auto fresh = correction(3, "2027-01-01 07:00:00");
  steps("correction", fresh, {{"主管審核", "manager", id_of("mgr")}});
  auto clerk = account("clerk", {"attendance", "people"});  // the feed's rights want an area besides attendance

  const json todos = overview(clerk)["todos"];
  const json* stuck = find(todos, fmt::format("request_review:overtime:{}", late));
  ASSERT_TRUE(stuck) << todos.dump();
  EXPECT_EQ((*stuck)["title"], "加班申請逾期未審");
  EXPECT_EQ((*stuck)["subject"], "員工1 · #1");
  // From Thursday 24 December to Friday 1 January more than two working days pass, even without
  // the weekend. The text names both the step and the person it is stuck with; 員工2 is the person
  // linked to the manager account.
  EXPECT_EQ((*stuck)["meta"], "已等超過 2 個工作天未審（卡在「主管審核」（員工2）） · 送出 2026-12-24 09:00:00");
  const json* pending = find(todos, fmt::format("request_review:correction:{}", fresh));
  ASSERT_TRUE(pending) << todos.dump();
  // Filed an hour before the clock's time, this request is not overdue and keeps the ordinary
  // pending title.
  EXPECT_EQ((*pending)["title"], "待覆核補登申請");
  EXPECT_EQ((*pending)["reason"], "忘了打卡 · 2027-01-01 09:00");
  // The applicant is the account that created the row, id 1, and not person 3 whom the correction
  // is for.
  EXPECT_EQ((*pending)["meta"], fmt::format("2027-01-01 · 申請人 {}", one("SELECT username FROM auth_accounts WHERE id=1")));
  int listed = 0;
  // find() stops at the first match and would hide a duplicate, so the items are counted: each
  // comparison adds 0 or 1.
  for (const auto& t : todos) listed += t.value("key", "") == fmt::format("request_review:overtime:{}", late);
  EXPECT_EQ(listed, 1);
}

TEST_F(OverviewInputs, ThePersonSeesWhomTheOwnRequestsWaitFor) {
  const auto at_step = correction(1, "2027-01-01 07:00:00");
  steps("correction", at_step, {{"主管審核", "manager", id_of("mgr")}});
  const auto no_step = overtime(1, "2027-01-04", "2027-01-01 07:10:00");
  // With no step rows for overtime, the waiting text must be worked out in another way and still
  // name the same manager.
  exec("DELETE FROM attendance_request_steps WHERE kind='overtime'");
  // An approved request from December supplies the finished case: it is counted and listed as
  // recent but waits for nobody.
  exec("INSERT INTO attendance_corrections(user_no,person_id,work_date,punch_date,punch_time,punch_kind,reason,"
       "created_by,created_at,status) VALUES(1,101,'2026-12-30','2026-12-30','18:00','out','x',1,"
       "'2026-12-30 18:00:00','approved')");
  punch(1, "07:30");
  auto employee = account("emp1", {}, 1);

  json o = overview(employee);
  const json* step = find(o["todos"], fmt::format("my_request:correction:{}", at_step));
  ASSERT_TRUE(step) << o["todos"].dump();
  EXPECT_EQ((*step)["meta"], "待主管審核（員工2）");
  const json* stage = find(o["todos"], fmt::format("my_request:overtime:{}", no_step));
  ASSERT_TRUE(stage) << o["todos"].dump();
  EXPECT_EQ((*stage)["meta"], "待主管審核（員工2）");

  ASSERT_TRUE(o.contains("my_requests")) << o.dump();
  EXPECT_EQ(o["my_requests"]["counts"], json::parse(R"({"pending":2,"approved":1,"rejected":0})"));
  const json& recent = o["my_requests"]["recent"];
  ASSERT_EQ(recent.size(), 3u) << recent.dump();
  // By filing time and by work date alike, the order is overtime, today's correction, then the
  // December one, so the list runs from newest to oldest.
  EXPECT_EQ(recent[0]["kind"], "overtime");
  EXPECT_EQ(recent[0]["date"], "2027-01-04");
  EXPECT_EQ(recent[0]["waiting"], "待主管審核（員工2）");
  EXPECT_EQ(recent[1]["kind"], "correction");
  // A finished request has JSON null here, not an empty text.
  EXPECT_EQ(recent[2]["waiting"], nullptr);

  ASSERT_TRUE(o.contains("me")) << o.dump();
  EXPECT_EQ(o["me"]["today"]["status"], "未排班有打卡");
  EXPECT_EQ(o["me"]["today"]["first"], "07:30");
  // The overtime of 4 January and the correction of 1 January both fall in this month, which gives
  // 2.
  EXPECT_EQ(o["me"]["month"]["pending_total"], 2);
  EXPECT_FALSE(o["me"].contains("balances")) << "leave balances have no service yet";
}

}  // namespace
}  // namespace veko::test
