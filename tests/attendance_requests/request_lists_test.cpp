// The applicant's own request lists.
#include "attendance_requests/request_lists.h"

#include <gtest/gtest.h>

#include "approval_flow_rules/approval_seed.h"

namespace veko::requests {
namespace {

using nlohmann::json;

// Person 1 (identity 101) with an earlier holder of number 1 (identity 99,
// retired) whose rows must never show; person 2 is a deputy.
class Lists : public test::ApprovalDb {
 protected:
  // Both identities carry user number 1, so a query by number alone would mix the former holder's
  // rows with those of the current one.
  void SetUp() override {
    ApprovalDb::SetUp();
    person(1);
    person(2);
    sql("INSERT INTO person_identity(id,user_no,retired_at) VALUES(99,1,'2025-01-01 00:00:00');"
        "INSERT INTO hr_positions(id,name) VALUES(8,'代理確認');");
  }
  // An error fails the expectation and yields an empty value, so the checks that follow fail as
  // well.
  json lists() {
    auto r = list_leave_cancellations(*conn, 1);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : json{};
  }
};

TEST_F(Lists, WithdrawalsShowAsWithdrawnAndFormerHoldersStayHidden) {
  // Corrections 1 and 2 are both stored as rejected and differ in the review note, which is what
  // turns the first into withdrawn. Correction 3 is pending under user number 1 but belongs to
  // identity 99, so it must appear neither in the list nor among the pending entries.
  sql("INSERT INTO attendance_corrections(id,user_no,person_id,work_date,punch_date,punch_time,punch_kind,reason,"
      "created_by,status,review_note) VALUES(1,1,101,'2026-03-02','2026-03-02','09:00','in','忘記',10,'rejected',"
      "'申請人撤回'),(2,1,101,'2026-03-03','2026-03-03','18:00','out','忘記',10,'rejected','不符'),"
      "(3,1,99,'2024-03-03','2024-03-03','18:00','out','前人',10,'pending',''),"
      "(4,1,101,'2026-03-04','2026-03-04','18:05','out','忘記',10,'pending','');"
      "INSERT INTO attendance_overtime_requests(id,user_no,person_id,work_date,start_time,end_time,reason,"
      "requested_by,status,review_note) VALUES(1,1,101,'2026-03-02','18:00','20:00','趕工',10,'rejected','申請人撤回'),"
      "(2,1,101,'2026-03-05','18:00','19:30','趕工',10,'pending','');");
  const auto a = lists();
  EXPECT_EQ(a["ok"], true);
  ASSERT_EQ(a["corrections"].size(), 3u);
  // The newest comes first, so the ids run 4, 2, 1.
  EXPECT_EQ(a["corrections"][0]["id"], 4);
  EXPECT_EQ(a["corrections"][1]["status"], "rejected");
  EXPECT_EQ(a["corrections"][2]["status"], "withdrawn");
  EXPECT_EQ(a["overtime"][1]["status"], "withdrawn");
  // Pending entries of different kinds share one list, later date first, each with a ready-made
  // detail text.
  EXPECT_EQ(a["pending"], json::parse(R"([
      {"date":"2026-03-05","detail":"18:00–19:30","id":2,"kind":"overtime","reason":"趕工"},
      {"date":"2026-03-04","detail":"18:05 下班卡","id":4,"kind":"correction","reason":"忘記"}])"));
}

TEST_F(Lists, LeavesWithRemainingDaysDeputiesAndCancellations) {
  // Leave 1 spans January and February. Its approved cancellation takes out three dates, and the
  // day rows still stored are January 29 and February 2. Closing January makes those two differ.
  // Leave 2 has a type that does not exist, and leave 3 waits on a delegate step pointing to
  // position 8.
  sql("INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,status,"
      "requested_by,delegate_person_id,delegate_note) VALUES"
      "(1,1,101,'personal','2026-01-28','2026-02-03','探親','approved',10,102,'交接'),"
      "(2,1,101,'gone','2026-03-02','2026-03-02','一天','approved',10,NULL,''),"
      "(3,1,101,'personal','2026-04-01','2026-04-02','兩天','pending',10,NULL,'');"
      "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES"
      "(1,1,'personal','2026-01-29',1),(1,1,'personal','2026-02-02',1);"
      "INSERT INTO attendance_leave_cancellations(id,leave_request_id,person_id,reason,requested_by,status,"
      "cancel_dates) VALUES(1,1,101,'提早回','10','approved','[\"2026-01-28\",\"2026-01-30\",\"2026-02-03\"]'),"
      "(2,1,101,'再取消','10','pending','');"
      "INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
      "VALUES('2026-01',1,'closed','{}','x',90);"
      "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,approver_ref,status) "
      "VALUES('leave',3,1,'職代','delegate',8,'active');");
  const auto a = lists();
  ASSERT_EQ(a["leaves"].size(), 3u);
  const auto& pending = a["leaves"][0];
  EXPECT_EQ(pending["delegate_confirm_pos"], "代理確認");
  // Remaining days are left out for a pending leave, even one of two days, and below also for an
  // approved leave of a single day.
  EXPECT_FALSE(pending.contains("remaining_days"));
  const auto& one_day = a["leaves"][1];
  EXPECT_EQ(one_day["category"], "leave") << "a deleted type still reads as leave";
  EXPECT_EQ(one_day["leave_type"], "其他");
  EXPECT_FALSE(one_day.contains("remaining_days"));
  const auto& partly = a["leaves"][2];
  EXPECT_EQ(partly["cancelled_dates"], json({"2026-01-28", "2026-01-30", "2026-02-03"}));
  // The days come from the stored day rows, and `closed` marks those in a closed month: January 29
  // is locked, February 2 is not.
  EXPECT_EQ(partly["remaining_days"], json::parse(R"([{"closed":true,"date":"2026-01-29","units":1.0},
                                                      {"closed":false,"date":"2026-02-02","units":1.0}])"));
  // The delegate is stored as identity 102 and answered as user number and name.
  EXPECT_EQ(partly["delegate_user_no"], 2);
  EXPECT_EQ(partly["delegate_name"], "員工2");
  EXPECT_EQ(partly["leave_code"], "personal");
  ASSERT_EQ(a["cancellations"].size(), 2u);
  // The newer cancellation names no dates; it is shown with an empty array, so a reader can loop
  // over the field without a null check.
  EXPECT_EQ(a["cancellations"][0]["cancel_dates"], json::array());
  EXPECT_EQ(a["cancellations"][1]["leave_id"], 1);
  EXPECT_EQ(a["pending"][0]["kind"], "leave");
  // A leave of several days shows its first and last date joined by a dash in the one date field.
  EXPECT_EQ(a["pending"][0]["date"], "2026-04-01–2026-04-02");
  EXPECT_EQ(a["pending"][0]["leave_code"], "personal");
}

}  // namespace
}  // namespace veko::requests
