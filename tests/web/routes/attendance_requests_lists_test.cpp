// The request lists and the rehearsal over the real router: the approver's
// queue, the staff inbox and its refused filter, the person's own requests,
// and a workflow rehearsal that leaves nothing behind.
#include <gtest/gtest.h>

#include "web/routes/request_routes_fixture.h"

namespace veko::test {
namespace {

// Reads requests back through the views of three accounts: the approver, the clerk and the
// applicant. Rows are seeded by the fixture's helpers or plain SQL, so the lists are tested apart
// from filing. The second test runs the workflow rehearsal and then counts rows in the tables a
// real filing could touch.
class ListRoutes : public RequestRoutes {
 protected:
  void SetUp() override {
    person(1);
    person(2);
  }
  SignedClient employee_ = account("emp1", {}, 1);
  SignedClient mgr_ = account("mgr", {}, 2);
  SignedClient clerk_ = account("clerk", {"attendance"});
};

TEST_F(ListRoutes, QueueInboxAndOwnRequests) {
  outing(1, 1);
  // The step names the manager's account, which puts the outing in that queue. The applicant's
  // queue stays empty below.
  steps("outing", 1, {{"主管審核", "manager", id_of("mgr")}});
  auto j = get(mgr_, "/api/attendance/manager/queue");
  ASSERT_EQ(j["ok"], true) << j.dump();
  ASSERT_EQ(j["rows"].size(), 1u) << j.dump();
  EXPECT_EQ(j["rows"][0]["kind"], "outing");
  EXPECT_EQ(get(mgr_, "/api/attendance/manager/queue?kind=leave")["rows"].size(), 0u);
  EXPECT_EQ(get(employee_, "/api/attendance/manager/queue")["rows"].size(), 0u);

  j = get(clerk_, "/api/attendance/requests/inbox");
  EXPECT_EQ(j["total"], 1) << j.dump();
  // Month 13 has the right shape but does not exist, and must be answered with 400.
  auto r = clerk_.get("/api/attendance/requests/inbox?month=2027-13");
  EXPECT_EQ(r.status, "400 Bad Request") << r.body;
  EXPECT_EQ(body(r)["ok"], false);

  exec("INSERT INTO attendance_overtime_requests(user_no,person_id,work_date,start_time,end_time,reason,requested_by) "
       "VALUES(1,101,'2027-01-04','18:00','20:00','趕工',1);");
  j = get(employee_, "/api/attendance/self/requests");
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["overtime"].size(), 1u);
  // The attendance permission does not help here: the list is about a person, and this account has
  // none.
  r = account("nobody", {"attendance"}).get("/api/attendance/self/requests");
  EXPECT_EQ(r.status, "403 Forbidden");
  EXPECT_EQ(r.body, R"({"ok":false,"msg":"此帳號尚未綁定員工"})");
}

TEST_F(ListRoutes, ARehearsalLeavesNoSampleRow) {
  // The upper limit of 60 days is inclusive: 60.5 is refused here, while 60 is rehearsed below.
  // Zero is refused too.
  const struct {
    std::string query, msg;
  } refusals[] = {
      {"kind=leave&user_no=1&leave_type=sick&days=60.5", "請假天數需大於 0、不超過 60 天"},
      {"kind=leave&user_no=1&leave_type=sick&days=0", "請假天數需大於 0、不超過 60 天"},
      {"kind=trip&user_no=1", "申請種類無效"},
      {"kind=overtime&user_no=9", "找不到在職人員"},
      {"kind=leave&user_no=1&leave_type=nope", "請選擇啟用中的假別"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(get(clerk_, "/api/attendance/workflows/simulate?" + c.query)["msg"], c.msg) << c.query;
  for (const char* q : {"kind=leave&user_no=1&leave_type=sick&days=60", "kind=overtime&user_no=1",
                        "kind=correction&user_no=1"}) {
    auto j = get(clerk_, std::string("/api/attendance/workflows/simulate?") + q);
    EXPECT_EQ(j["ok"], true) << q << " " << j.dump();
    // A rehearsal must name at least one step, even though no workflow is set up in this test.
    EXPECT_FALSE(j["steps"].empty()) << q;
  }
  // Each entry is pasted after FROM, so the last one can bring its own WHERE clause and look just
  // for audit rows of the sample.
  for (const char* table : {"attendance_leave_requests", "attendance_overtime_requests", "attendance_corrections",
                            "attendance_request_steps", "auth_audit WHERE target LIKE '%模擬%'"})
    EXPECT_EQ(one(fmt::format("SELECT COUNT(*) FROM {}", table)), "0") << table;
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_leave_days"), "0");
}

}  // namespace
}  // namespace veko::test
