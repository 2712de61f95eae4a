// The overdue rule in working days and the stuck-request list.
#include "attendance_requests/stuck.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_flow_rules/approval_seed.h"
#include "clock/datetime_text.h"
#include "db/request_workflows.h"
#include "support/fake_clock.h"

namespace veko::requests {
namespace {

// The result is used unchecked, so the text must be a full date and time in exactly this format.
NaiveDateTime at(std::string_view text) { return *parse_datetime_with(text, "%Y-%m-%d %H:%M:%S"); }

// A request is overdue once the working time since its start reaches the given days at 24 hours
// each, the exact moment included. From Friday 18:00 with 2 days: 6 hours on Friday, 24 on Monday
// and 18 by Tuesday 18:00 make 48. Weekends and holidays add nothing.
TEST(Overdue, CountsOnlyWorkingTime) {
  WorkingCalendar cal;
  cal.non_working.insert(parse_ymd("2026-03-03")->days);  // a Tuesday holiday
  // Copied after the holiday went in, so this calendar holds 3 March in both sets and shows which
  // of them wins.
  WorkingCalendar with_workday = cal;
  with_workday.working.insert(parse_ymd("2026-03-03")->days);
  struct Case {
    const WorkingCalendar* cal;
    std::string since, now;
    int days;
    bool overdue;
  };
  const WorkingCalendar plain;
  // The cases point at the calendars above, which must outlive the list. The later rows cover the
  // start text: a T separator, outer spaces and a bare date are accepted. A UTC suffix shifts
  // nothing; read as 18:00 local time, that row would not be overdue yet. Unreadable text and a
  // start after now are not overdue.
  const std::vector<Case> cases{
      {&plain, "2026-03-02 10:00:00", "2026-03-03 09:59:59", 1, false},  // Monday to Tuesday
      {&plain, "2026-03-02 10:00:00", "2026-03-03 10:00:00", 1, true},
      {&plain, "2026-03-06 10:00:00", "2026-03-09 09:59:59", 1, false},  // Friday to Monday
      {&plain, "2026-03-06 10:00:00", "2026-03-09 10:00:00", 1, true},
      {&plain, "2026-03-06 18:00:00", "2026-03-10 17:59:59", 2, false},
      {&plain, "2026-03-06 18:00:00", "2026-03-10 18:00:00", 2, true},
      {&plain, "2026-03-07 12:00:00", "2026-03-09 23:59:59", 1, false},  // Saturday counts from Monday
      {&plain, "2026-03-07 12:00:00", "2026-03-10 00:00:00", 1, true},
      {&cal, "2026-03-02 10:00:00", "2026-03-04 09:59:59", 1, false},  // the holiday does not count
      {&with_workday, "2026-03-02 10:00:00", "2026-03-03 10:00:00", 1, true},  // a workday wins
      {&plain, "2026-03-02T10:00:00", "2026-03-03 10:00:00", 1, true},
      {&plain, " 2026-03-02 10:00:00 UTC", "2026-03-03 10:00:00", 1, true},
      {&plain, "2026-03-02", "2026-03-03 00:00:00", 1, true},
      {&plain, "2026-03-02 10:00:00", "2026-03-02 23:00:00", 0, false},  // 0 days counts as 1
      {&plain, "yesterday", "2026-03-10 00:00:00", 1, false},
      {&plain, "2026-03-12 10:00:00", "2026-03-10 00:00:00", 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_overdue(*c.cal, c.since, at(c.now), c.days), c.overdue) << c.since << " -> " << c.now;
}

// Person 1 (account 10) approved by manager 2 (account 20) of department 1;
// person 5 approved by 6 (account 60) of department 2; person 4 has nobody;
// 90 is attendance staff. Today is 2026-03-10.
class Stuck : public test::ApprovalDb {
 protected:
  // Person 7 belongs to department 2 but approves nothing yet, so person 6 is its only signer
  // until a test adds a second one.
  void SetUp() override {
    ApprovalDb::SetUp();
    department(1, 2);
    department(2, 6);
    for (std::int64_t n : {1, 2}) person(n, 1);
    for (std::int64_t n : {5, 6}) person(n, 2);
    person(4);
    person(7, 2);
    for (std::int64_t n : {1, 2, 4, 5, 6, 7}) account(10 * n, n);
    account(90, {}, true);
    ASSERT_TRUE(db::ensure_system_workflows(*conn));
  }
  // Files a correction, starts its approval and then sets the step back to the wanted time, so a
  // test can choose how long the request has been waiting.
  std::int64_t correction(std::int64_t user_no, std::string created = "2026-03-10 08:00:00") {
    // The growing minute gives each correction its own punch time (09:01, 09:02 and so on), so two
    // requests by one person on the same day are not the same punch.
    EXPECT_TRUE(conn->execute("INSERT INTO attendance_corrections(user_no,person_id,work_date,punch_date,punch_time,"
                              "punch_kind,reason,created_by,created_at) VALUES(?1,?2,'2026-03-09','2026-03-09',"
                              "?4,'in','忘記打卡',0,?3)",
                              user_no, 100 + user_no, created, fmt::format("09:{:02}", ++minute)));
    const auto id = conn->last_insert_rowid();
    EXPECT_TRUE(approval::start_request_approval(*conn, "correction", id));
    // Creation time alone is not enough: the waiting time of a request with steps is read from the
    // step, as the stage_at check on the late request shows.
    EXPECT_TRUE(conn->execute("UPDATE attendance_request_steps SET activated_at=?2 WHERE kind='correction' AND "
                              "request_id=?1",
                              id, created));
    return id;
  }
  // Keyed by id alone, so it suits tests whose listed requests are all corrections; two kinds
  // sharing an id would overwrite each other.
  std::map<std::int64_t, nlohmann::json> stuck() {
    auto r = stuck_requests(*conn);
    EXPECT_TRUE(r) << r.error().message;
    std::map<std::int64_t, nlohmann::json> by_id;
    for (const auto& item : *r) by_id[item["id"].get<std::int64_t>()] = item;
    return by_id;
  }
  int minute = 0;
  // The clock is declared before the scope that uses it, so it is built first and destroyed last.
  test::FakeClock fake{1773108000000};  // 2026-03-10 10:00 local
  ScopedClock scoped{fake};
};

// Each request is put into one state only, so that its code can have a single cause. The fresh
// one, two hours old with its manager at work, must not be listed at all.
TEST_F(Stuck, AttentionCodes) {
  const auto fresh = correction(1);
  // Thursday 09:00 to Tuesday 10:00 is 15 + 24 + 24 + 10 = 73 working hours, more than three days.
  const auto late = correction(1, "2026-03-05 09:00:00");
  const auto nobody = correction(4);
  const auto staff = correction(1);
  steps("correction", staff, {{"考勤人員審核", "staff"}});
  const auto position = correction(1);
  // The fixture gives position 77 to nobody, so the step has no one to sign it.
  steps("correction", position, {{"課長", "position", 77}});
  const auto disabled = correction(1);
  ASSERT_TRUE(conn->execute("UPDATE attendance_request_steps SET assignee_account_id=40 WHERE kind='correction' AND "
                            "request_id=?1",
                            disabled));
  // Account 40 belongs to person 4, who signs for nobody else here, so disabling it changes only
  // this one request.
  ASSERT_TRUE(conn->execute("UPDATE auth_accounts SET enabled=0 WHERE id=40"));
  // Person 6 is the only signer for department 2 and is on approved leave on the fixed today, 10
  // March.
  const auto away = correction(5);
  sql("INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
      "requested_by) VALUES(50,6,106,'annual','2026-03-10','2026-03-10','休假','approved',60);"
      "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES(50,6,'annual',"
      "'2026-03-10',1);");

  // Not const, because operator[] is used below: a missing id yields a null value, and the
  // comparison then fails with a readable message.
  auto items = stuck();
  EXPECT_FALSE(items.contains(fresh));
  EXPECT_EQ(items[late]["attention"], "overdue");
  EXPECT_EQ(items[late]["approvers"], nlohmann::json({"員工2"}));
  EXPECT_EQ(items[late]["stage_at"], "2026-03-05 09:00:00");
  EXPECT_EQ(items[nobody]["attention"], "unassigned");
  EXPECT_EQ(items[nobody]["approvers"], nlohmann::json::array());
  EXPECT_EQ(items[staff]["attention"], "stage2");
  // A staff step is listed for its stage, not its age: this request is only two hours old.
  EXPECT_EQ(items[staff]["overdue"], false);
  EXPECT_EQ(items[position]["attention"], "step_unassigned");
  EXPECT_EQ(items[disabled]["attention"], "step_disabled");
  EXPECT_EQ(items[away]["attention"], "approver_on_leave");
  EXPECT_EQ(items[away]["approvers"], nlohmann::json({"員工6"}));
  EXPECT_EQ(items[away]["step_name"], "主管審核");

  // A second signer at work takes the request off the list.
  sql("INSERT INTO hr_department_approvers(department_id,user_no) VALUES(2,7)");
  // Person 7 is not on leave, and one available signer is enough, although person 6 is still away.
  EXPECT_FALSE(stuck().contains(away));
}

// Rows without steps are judged by stage and created_at. The ids run against the creation times,
// so sorting by id would give 1, 2, 3 instead of the expected 3, 2, 1.
TEST_F(Stuck, RequestsWithoutStepsAndTheOrder) {
  sql("INSERT INTO attendance_corrections(id,user_no,person_id,work_date,punch_date,punch_time,punch_kind,reason,"
      "created_by,created_at,stage) VALUES(1,1,101,'2026-03-09','2026-03-09','09:00','in','x',0,"
      "'2026-03-10 09:00:00',2),(2,4,104,'2026-03-09','2026-03-09','10:00','in','x',0,'2026-03-10 08:00:00',1),"
      "(3,1,101,'2026-03-09','2026-03-09','11:00','in','x',0,'2026-03-02 08:00:00',1);");
  auto r = stuck_requests(*conn);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["id"], 3);  // by created_at
  // With no step to read an activation time from, the wait counts from created_at, here 2 March.
  EXPECT_EQ((*r)[0]["attention"], "overdue");
  EXPECT_EQ((*r)[1]["attention"], "unassigned");
  EXPECT_EQ((*r)[2]["attention"], "stage2");
  // There is no step to name, so the key is left out instead of being sent empty.
  EXPECT_FALSE((*r)[2].contains("step_name"));
}

}  // namespace
}  // namespace veko::requests
