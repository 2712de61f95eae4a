// An approver's own queue and its cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_flow_rules/approval_seed.h"
#include "attendance_requests/queue_inbox_cache.h"
#include "attendance_requests/queue_inbox_queue.h"
#include "db/request_caches.h"
#include "db/request_workflows.h"
#include "support/fake_clock.h"

namespace veko::requests {
namespace {

using nlohmann::json;

// Department 1 managed by person 2 (account 20) with department
// approver 3 (account 30); person 1 (account 10) works there; 90 is staff.
class Queue : public test::ApprovalDb {
 protected:
  // Account n×10 belongs to person n, and the inserts below rely on that. Account 90 has no
  // person, only the staff flag. Person 4 gets no department, so no manager stands behind that
  // person's requests.
  void SetUp() override {
    ApprovalDb::SetUp();
    department(1, 2);
    sql("INSERT INTO hr_department_approvers(department_id,user_no) VALUES(1,3)");
    for (std::int64_t n : {1, 2, 3}) person(n, 1);
    person(4);
    account(10, 1);
    account(20, 2);
    account(30, 3);
    account(40, 4);
    account(90, {}, true);
    // A fatal failure in SetUp keeps the test body from running, so no test files a request on a
    // database whose workflows are not in place.
    ASSERT_TRUE(db::ensure_system_workflows(*conn));
  }
  // Files a leave the way the tests need it: the row first, then its approval steps. Ids follow
  // from the user number, so user 1 gives person id 101 and account 10. It writes no
  // attendance_leave_days rows; a test that depends on single days adds them itself.
  std::int64_t leave_of(std::int64_t user_no, std::string from, std::string to) {
    EXPECT_TRUE(conn->execute("INSERT INTO attendance_leave_requests(user_no,person_id,leave_type,start_date,end_date,"
                              "reason,requested_by) VALUES(?1,?2,'personal',?3,?4,'家事',?5)",
                              user_no, 100 + user_no, from, to, 10 * user_no));
    // Read the rowid before starting the approval: another insert on this connection would replace
    // it, and the function would return the id of some other row.
    const auto id = conn->last_insert_rowid();
    auto r = approval::start_request_approval(*conn, "leave", id);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return id;
  }
  // Flattens an account's queue to texts such as "leave:5", in queue order, so that a test can
  // compare the whole list or count one entry.
  std::vector<std::string> queue_of(std::int64_t account) {
    auto q = build_request_queue(*conn, account, 2);
    // The streamed message is evaluated only when the check fails, so error() is not read on a
    // good result.
    EXPECT_TRUE(q) << q.error().message;
    std::vector<std::string> out;
    if (q)
      for (const auto& item : q->items) out.push_back(item.kind + ":" + std::to_string(item.id));
    return out;
  }
};

// One leave reaches both the manager and the department approver, while the requester's own
// account sees nothing. The second part adds correction rows directly, without step rows, to check
// how the queue reads their stage alone.
TEST_F(Queue, WhoSeesWhat) {
  const auto of1 = leave_of(1, "2026-03-02", "2026-03-02");
  leave_of(2, "2026-03-03", "2026-03-03");  // the manager's own leave falls to the staff
  EXPECT_EQ(queue_of(20), std::vector<std::string>{"leave:" + std::to_string(of1)});
  EXPECT_EQ(queue_of(30), std::vector<std::string>{"leave:" + std::to_string(of1)});
  EXPECT_TRUE(queue_of(10).empty());
  EXPECT_TRUE(queue_of(90).empty()) << "a staff step is in no manager queue";

  // Requests from before the step engine: stage 1 is a manager step 1, stage 2 is nobody's.
  sql("INSERT INTO attendance_corrections(id,user_no,person_id,work_date,punch_date,punch_time,punch_kind,reason,"
      "created_by,stage) VALUES(7,1,101,'2026-03-04','2026-03-04','09:00','in','x',0,1),"
      "(8,1,101,'2026-03-05','2026-03-05','09:00','in','x',0,2),"
      "(9,4,104,'2026-03-05','2026-03-05','09:00','in','x',0,1);");
  auto q = build_request_queue(*conn, 20, 2);
  ASSERT_TRUE(q);
  // Account 20 should hold the leave of person 1 and correction 7. The size check is fatal because
  // the lines below index the second item.
  ASSERT_EQ(q->items.size(), 2u);
  EXPECT_EQ(q->items[1].kind, "correction");
  EXPECT_EQ(q->items[1].id, 7);
  // Correction 7 has no row in attendance_request_steps, so this step name and the role below are
  // what the queue supplies for a bare stage 1 request.
  EXPECT_EQ(q->items[1].step_name, "主管審核");
  EXPECT_EQ(q->items[1].role, "approver");
  // The three lists differ from each other, so each is searched for the two unwanted ids instead
  // of being compared as a whole. Correction 9 is from person 4, who has no department; correction
  // 8 is at stage 2.
  for (std::int64_t a : {20, 30, 90}) {
    const auto items = queue_of(a);
    EXPECT_EQ(std::ranges::count(items, "correction:9"), 0) << "a person without a manager is nobody's: " << a;
    EXPECT_EQ(std::ranges::count(items, "correction:8"), 0) << a;
  }
}

// Two requests for account 20 touch the closed month 2026-01: a leave that runs into February and
// the cancellation of an approved January leave.
TEST_F(Queue, ClosedMonthsAndSameDayLeave) {
  const auto across = leave_of(1, "2026-01-30", "2026-02-02");
  // The leave counts on Friday 30 January and Monday 2 February only. Leave 60 puts person 3, of
  // the same department, away on 2 February. Cancellation 5 gets its active manager step by hand,
  // since it does not pass through leave_of.
  sql("INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES(" +
      std::to_string(across) + ",1,'personal','2026-01-30',1),(" + std::to_string(across) +
      ",1,'personal','2026-02-02',1);"
      "INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
      "VALUES('2026-01',1,'closed','{}','x',90);"
      "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
      "requested_by) VALUES(60,3,103,'annual','2026-02-02','2026-02-02','休','approved',30);"
      "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES(60,3,'annual',"
      "'2026-02-02',1);"
      "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
      "requested_by) VALUES(61,1,101,'annual','2026-01-05','2026-01-05','休','approved',10);"
      "INSERT INTO attendance_leave_cancellations(id,leave_request_id,person_id,reason,requested_by,cancel_dates)"
      " VALUES(5,61,101,'取消','10','[\"2026-01-05\"]');"
      "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,status,activated_at)"
      " VALUES('leave_cancel',5,1,'主管審核','manager','active','2026-03-01 09:00:00');");
  auto q = build_request_queue(*conn, 20, 2);
  ASSERT_TRUE(q) << q.error().message;
  ASSERT_EQ(q->items.size(), 2u);
  // The order of the two items is not part of this test, so each is picked by its kind. Both names
  // refer into q, which has to stay alive until the end.
  const auto& leave = q->items[1].kind == "leave" ? q->items[1] : q->items[0];
  const auto& cancel = q->items[1].kind == "leave" ? q->items[0] : q->items[1];
  // One closed month is enough: the leave also has a day in February, which is still open, and
  // January is reported all the same.
  EXPECT_EQ(leave.closed_month, "2026-01");
  EXPECT_EQ(leave.date, "2026-01-30–2026-02-02");
  // The match is by day: person 3 is away on 2 February, the last day of this leave.
  EXPECT_EQ(leave.dept_leave_same_day, std::vector<std::string>{"員工3"});
  EXPECT_EQ(cancel.closed_month, "2026-01");
  // This is the id of the leave to be cancelled; the cancellation's own id is 5.
  EXPECT_EQ(cancel.leave_id, 61);
  const auto row = queue_item_json(leave);
  EXPECT_EQ(row["closed_month"], "2026-01");
  EXPECT_EQ(row["attachments"], 0);
  // The key has to be absent. An empty list would say that the lookup was made and found nobody
  // away.
  EXPECT_FALSE(row.contains("on_leave_user_nos")) << "only a step that names the deputy looks up the deputies";
}

// The step is inserted by hand with assigns_delegate set to 1, which is what makes the row carry
// the two deputy fields.
TEST_F(Queue, ADeputyNamingStepSeesWhoIsAwayAndHowBusyDeputiesAre) {
  person(5, 1);
  // Request 1 covers 2 and 3 March. Leaves 2, 3 and 4 each fall on one of those days and name
  // person id 105 as deputy, but they differ in status: approved, pending and rejected.
  sql("INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,requested_by)"
      " VALUES(1,1,101,'personal','2026-03-02','2026-03-03','家事',10);"
      "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES(1,1,'personal',"
      "'2026-03-02',1),(1,1,'personal','2026-03-03',1);"
      "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,assigns_delegate,status)"
      " VALUES('leave',1,1,'主管指定職代','manager',1,'active');"
      "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
      "requested_by,delegate_person_id) VALUES(2,3,103,'annual','2026-03-03','2026-03-03','休','approved',30,105),"
      "(3,4,104,'annual','2026-03-02','2026-03-02','休','pending',40,105),"
      "(4,2,102,'annual','2026-03-02','2026-03-02','休','rejected',20,105);"
      "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES"
      "(2,3,'annual','2026-03-03',1),(3,4,'annual','2026-03-02',1),(4,2,'annual','2026-03-02',1);");
  auto q = build_request_queue(*conn, 20, 2);
  ASSERT_TRUE(q) << q.error().message;
  // Only request 1 is waiting for account 20. Leave 2 is approved, leave 4 is rejected, and leave
  // 3 is from person 4, who has no manager.
  ASSERT_EQ(q->items.size(), 1u);
  const auto row = queue_item_json(q->items[0]);
  // Approved and pending leaves both count, and the department does not matter here: person 4 is
  // listed without having one. The requester, user 1, is left out.
  EXPECT_EQ(row["on_leave_user_nos"], json({3, 4})) << "rejected leaves do not count";
  // The key is the deputy's user number as text, not the person id 105. Leaves 2 and 3 make the
  // count 2; the rejected leave 4 adds nothing.
  EXPECT_EQ(row["delegate_busy_counts"], json({{"5", 2}}));
  EXPECT_EQ(row["dept_leave_same_day"], json({"員工3"})) << "person 4 is not in the department";
}

TEST_F(Queue, DetailsPageAndKindFilter) {
  // Three one-day leaves, on 2, 3 and 4 March, all wait for account 20.
  for (int d = 2; d <= 4; ++d) leave_of(1, fmt::format("2026-03-0{}", d), fmt::format("2026-03-0{}", d));
  struct Case {
    std::int64_t page;
    std::string kind, q;
    std::int64_t total, shown_page;
  };
  // Page 99 falls back to page 1, as three items fit on one page of 50. The kind "official_trip"
  // gives the same total as "all", while "overtime" narrows the list to nothing. The search text
  // matches the requester's name.
  for (const auto& c : {Case{99, "all", "", 3, 1}, Case{1, "official_trip", "", 3, 1}, Case{1, "overtime", "", 0, 1},
                        Case{1, "all", "員工1", 3, 1}, Case{1, "all", "nobody", 0, 1}}) {
    auto a = inbox_item_details(*conn, 20, c.page, c.kind, c.q);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ((*a)["total"], c.total) << c.kind << c.q;
    EXPECT_EQ((*a)["page"], c.shown_page);
    // The pending total is taken before the kind and text filters, so it stays 3 even where the
    // filtered total is 0.
    EXPECT_EQ((*a)["pending_total"], 3);
    EXPECT_EQ((*a)["page_size"], 50);
    EXPECT_EQ((*a)["overdue_days"], 2);
  }
}

// Age is counted in whole seconds: 14,999 ms is still 14 and is reused, and one more millisecond
// makes it 15 and forces a new build.
TEST_F(Queue, CacheKeepsFourteenSecondsAndDropsOnWrite) {
  test::FakeClock fake;
  ScopedClock scoped(fake);
  leave_of(1, "2026-03-02", "2026-03-02");
  auto first = cached_request_queue(*conn, 20);
  ASSERT_TRUE(first);
  fake.advance(std::chrono::milliseconds(14'999));
  auto again = cached_request_queue(*conn, 20);
  ASSERT_TRUE(again);
  // Comparing addresses proves reuse, since equal contents could also come from a second build.
  // Because first keeps its queue alive, a new build cannot land on the same address in the check
  // further down.
  EXPECT_EQ(again->get(), first->get()) << "reused within 14 whole seconds";
  fake.advance(std::chrono::milliseconds(1));
  auto aged = cached_request_queue(*conn, 20);
  ASSERT_TRUE(aged);
  EXPECT_NE(aged->get(), first->get());

  leave_of(1, "2026-03-05", "2026-03-05");  // the step engine drops the caches of this database
  auto after_write = cached_request_queue(*conn, 20);
  ASSERT_TRUE(after_write);
  // The clock has not moved since the last build, so only a dropped cache can show the second
  // leave; a kept one would still hold one item.
  EXPECT_EQ((*after_write)->items.size(), 2u);
}

// Plays the race in order: read the generation, let a write drop the cache, then store the result
// of the older build.
TEST(QueueCacheGeneration, ABuildOlderThanAnInvalidationIsNotKept) {
  QueueCache cache;
  // A fixed time keeps each entry at age 0, so a missing entry can only come from the generation
  // check or a drop, not from ageing.
  const auto now = std::chrono::steady_clock::time_point{};
  auto queue = std::make_shared<const RequestQueue>();
  // The generation has to be read before the build starts. Read afterwards, it would already
  // include the drop, and the outdated queue would be accepted.
  const auto before = cache.generation("/db/a");
  cache.drop("/db/a");  // a write commits while the build runs
  cache.store("/db/a", before, 7, now, queue);
  EXPECT_EQ(cache.find("/db/a", 7, now), nullptr);
  // The same queue is kept once it comes with the current generation, which shows that the earlier
  // store was refused for its generation alone.
  cache.store("/db/a", cache.generation("/db/a"), 7, now, queue);
  EXPECT_EQ(cache.find("/db/a", 7, now), queue);
  cache.drop("/db/b");
  EXPECT_EQ(cache.find("/db/a", 7, now), queue) << "another database's write leaves this one alone";
}

}  // namespace
}  // namespace veko::requests
