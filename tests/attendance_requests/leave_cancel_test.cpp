// Cancelling an approved leave, whole or by dates: filing with its steps,
// withdrawal and the decision that takes the days back; the staff list.
#include "attendance_requests/leave_cancel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attendance_requests/leave_list.h"
#include "attendance_requests/leave_requests.h"
#include "attendance_requests/in_transaction.h"
#include "db/open.h"
#include "db/raw_db.h"
#include "db/request_workflows.h"
#include "support/temp_dir.h"

namespace veko::requests {
namespace {

// Files, withdraws and decides cancellations of leaves that are already in the database. Leave 1
// spans a weekend and serves the partial cases, leave 2 is a single full day, leave 3 a half day
// and leave 4 is still pending. The cancel and review helpers each run in their own transaction,
// so a later call sees what an earlier one committed. A cancellation is stored with approval steps
// first, and the leave and its days change only once it is approved.
class LeaveCancelTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Must stay below dir: members are initialised in order of declaration, and this one takes its
  // path from dir.
  db::Connection conn = std::move(*db::open_database(dir.file("c.db")));

  // The leaves are inserted directly instead of being filed, so their day rows have to be written
  // here as well; cancelling by date checks against those rows.
  void SetUp() override {
    // Leave 1: Friday 2026-03-06 to Monday 03-09, the weekend at 0 units, approved.
    sql("INSERT INTO users(user_no,name) VALUES(1,'王小明'),(2,'林主管');"
        "INSERT INTO person_identity(id,user_no) VALUES(1,1),(2,2);"
        "INSERT INTO attendance_leave_requests(id,user_no,person_id,start_date,end_date,leave_type,reason,status,"
        "requested_by,duration_kind) VALUES(1,1,1,'2026-03-06','2026-03-09','sick','看診','approved',101,'full_day'),"
        "(2,1,1,'2026-03-10','2026-03-10','sick','看診','approved',101,'full_day'),"
        "(3,1,1,'2026-03-11','2026-03-11','sick','看診','approved',101,'half_day'),"
        "(4,1,1,'2026-03-12','2026-03-12','sick','看診','pending',101,'full_day');"
        "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES"
        "(1,1,'sick','2026-03-06',1),(1,1,'sick','2026-03-07',0),(1,1,'sick','2026-03-08',0),"
        "(1,1,'sick','2026-03-09',1),(2,1,'sick','2026-03-10',1),(3,1,'sick','2026-03-11',0.5),"
        "(4,1,'sick','2026-03-12',1);");
  }
  // Shows the script next to the error, as several tests run more than one.
  void sql(const std::string& s) {
    auto r = conn.exec_script(s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }
  // Gives the columns joined by a bar and ends each row with a newline, which is the form of the
  // expected texts below.
  std::string rows(const std::string& s) { return test::rows_of(conn, s); }
  // The return type is deduced because filing, withdrawing and deciding give different results.
  template <class F>
  auto in_tx(F f) {
    return test::in_transaction(conn, f);
  }
  // Acts as account 101 for user 1. The dates are passed as raw text: empty for the whole leave,
  // otherwise a comma list or a JSON array.
  Result<FiledCancellation> cancel(std::int64_t leave, const char* dates, const char* reason = "提早回來") {
    return in_tx([&] { return request_leave_cancellation(conn, leave, reason, dates, 101, 1); });
  }
  // Decides as account 9. The step note expected further down shows that staff act here directly,
  // without waiting for the approver named in the step.
  Result<void> review(std::int64_t id, const char* decision, const char* note = "") {
    return in_tx([&] { return review_leave_cancellation(conn, id, decision, 9, note, true); });
  }
  // Deletes the month's row first so that a month can be closed a second time within one test. The
  // doubled braces are format escapes and store an empty JSON object.
  void close_month(const char* month) {
    sql(fmt::format("DELETE FROM attendance_period_closes WHERE month='{0}';"
                    "INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,"
                    "closed_by) VALUES('{0}',1,'closed','{{}}','x',1);",
                    month));
  }
};

// The third case is valid JSON but holds a number instead of a date text. Leaves 2 and 3 get the
// same refusal for different reasons, one being a single day and the other a half day. 2026-03-10
// belongs to leave 2, not leave 1, and the message names that date. The weekend case adds up to 0
// units, so there is nothing to give back.
TEST_F(LeaveCancelTest, RefusalsOfTheRequest) {
  struct Case {
    std::int64_t leave;
    const char* dates;
    const char* reason;
    const char* refusal;
  } cases[] = {
      {1, "2026-03-06,x", "提早回來", "銷假日期格式無效"},
      {1, "[\"2026-03-06\",", "提早回來", "銷假日期格式無效"},
      {1, "[6]", "提早回來", "銷假日期格式無效"},
      {1, "", "短", "請填寫銷假原因（至少 2 個字）"},
      {99, "", "提早回來", "找不到這張假單"},
      {4, "", "提早回來", "待審中的假單請直接撤回，不必銷假"},
      {2, "2026-03-10", "提早回來", "部分銷假只適用多日整日假"},
      {3, "2026-03-11", "提早回來", "部分銷假只適用多日整日假"},
      {1, "2026-03-06,2026-03-10", "提早回來", "2026-03-10 不在此假單剩餘的請假明細中"},
      {1, "2026-03-07, 2026-03-08", "提早回來", "所選日期皆為休息日或假日，實際扣 0 天，無須銷假"},
  };
  // The cases can share one database because a refusal stores nothing, which the count at the end
  // of the test confirms.
  for (const auto& c : cases) {
    auto r = cancel(c.leave, c.dates, c.reason);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().message, c.refusal) << c.dates;
  }
  // Account 102 acts for user 2, while leave 1 belongs to user 1.
  EXPECT_EQ(in_tx([&] { return request_leave_cancellation(conn, 1, "提早回來", "", 102, 2); }).error().message,
            "只能為自己的假單申請銷假");
  // One character over the limit of 300. The temporary string lives until the whole expression
  // ends, so the pointer stays valid during the call.
  EXPECT_EQ(cancel(1, "", std::string(301, 'r').c_str()).error().message, "銷假原因最多 300 個字");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM attendance_leave_cancellations"), "0\n");
}

TEST_F(LeaveCancelTest, CommaAndJsonDatesGiveTheSameKeptDates) {
  // The dates are trimmed, the repeated Monday is counted once and the Saturday at 0 units is left
  // out, so a single date is stored.
  auto comma = cancel(1, "2026-03-09, 2026-03-07,2026-03-09");
  ASSERT_TRUE(comma) << comma.error().message;
  EXPECT_EQ(comma->message, "已送出部分銷假申請，核准前原假單照常計算");
  // One pending cancellation blocks another for the same leave, even when the first covers only
  // some of its dates.
  EXPECT_EQ(cancel(1, "").error().message, "這張假單已有一筆銷假申請在審核中");
  // Withdrawing frees the leave for a new cancellation; a second withdrawal fails because the row
  // is no longer pending.
  ASSERT_TRUE(in_tx([&] { return withdraw_leave_cancellation(conn, comma->id, 101, 1); }));
  EXPECT_EQ(in_tx([&] { return withdraw_leave_cancellation(conn, comma->id, 101, 1); }).error().message,
            "只有待審中的銷假申請可以撤回");
  // The blank inside the first quoted date must be trimmed too, as in the comma form.
  auto json = cancel(1, R"([" 2026-03-09","2026-03-07","2026-03-09"])");
  ASSERT_TRUE(json) << json.error().message;
  // The zero-unit Saturday is dropped.
  EXPECT_EQ(rows("SELECT id,status,cancel_dates FROM attendance_leave_cancellations ORDER BY id"),
            fmt::format("{}|withdrawn|[\"2026-03-09\"]\n{}|pending|[\"2026-03-09\"]\n", comma->id, json->id));
  // The audit entry records the dates that were kept, not the text that was typed.
  EXPECT_EQ(rows("SELECT target FROM auth_audit WHERE action='attendance_leave_cancel_request' ORDER BY id"),
            fmt::format("id={0};leave=1;user=1;dates=2026-03-09\nid={1};leave=1;user=1;dates=2026-03-09\n", comma->id,
                        json->id));
  // Withdrawing also closes the open step, so nobody is left with a decision to make.
  EXPECT_EQ(rows(fmt::format("SELECT status,note FROM attendance_request_steps WHERE kind='leave_cancel' AND "
                             "request_id={}",
                             comma->id)),
            "cancelled|申請人撤回\n");

  // Approving keeps the leave with its other days and lists the removed date.
  ASSERT_TRUE(review(json->id, "approved"));
  // Friday still counts one unit, so the leave stays approved.
  EXPECT_EQ(rows("SELECT status FROM attendance_leave_requests WHERE id=1"), "approved\n");
  // Only Monday's row is removed; the weekend rows at 0 units remain with Friday.
  EXPECT_EQ(rows("SELECT group_concat(work_date) FROM attendance_leave_days WHERE request_id=1"),
            "2026-03-06,2026-03-07,2026-03-08\n");
  EXPECT_EQ(cancellation_dates_of_leave(conn, 1).value(), (std::vector<std::string>{"2026-03-09"}));
  // Monday no longer has a day row, so it cannot be cancelled twice. The decision itself is final
  // as well.
  EXPECT_EQ(cancel(1, "2026-03-09").error().message, "2026-03-09 不在此假單剩餘的請假明細中");
  EXPECT_EQ(review(json->id, "approved").error().message, "銷假申請已處理或不存在，請重新整理");

  // The leave is still listed for Monday although that day was given back, because its start and
  // end dates are unchanged. The cancelled date is shown beside it.
  auto list = list_leave_requests(conn, "2026-03-09", "2026-03-09");
  ASSERT_TRUE(list) << list.error().message;
  auto doc = nlohmann::json::parse(*list);
  ASSERT_EQ(doc["rows"].size(), 1u);
  EXPECT_EQ(doc["rows"][0]["cancelled_dates"], nlohmann::json::array({"2026-03-09"}));
  EXPECT_EQ(doc["rows"][0]["detail"], "病假 · 整日");
}

// Friday and Monday are the only days of leave 1 with units. Once both are gone nothing countable
// is left, so approving a partial cancellation cancels the leave as a whole.
TEST_F(LeaveCancelTest, APartialApprovalOfEveryWorkDayCancelsTheLeave) {
  auto c = cancel(1, "2026-03-06,2026-03-09");
  ASSERT_TRUE(c) << c.error().message;
  // A note of one character is not enough for a rejection. This refusal and the next one leave the
  // cancellation pending, or the approval after them would fail.
  EXPECT_EQ(review(c->id, "rejected", "不").error().message, "退回申請請填寫原因");
  EXPECT_EQ(review(c->id, "maybe").error().message, "審核結果無效");
  ASSERT_TRUE(review(c->id, "approved", "好"));
  EXPECT_EQ(rows("SELECT status FROM attendance_leave_requests WHERE id=1"), "cancelled\n");
  // The weekend rows go too, unlike after the partial approval in the test above.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM attendance_leave_days WHERE request_id=1"), "0\n");
  EXPECT_EQ(rows(fmt::format("SELECT status,decided_by,review_note FROM attendance_leave_cancellations WHERE id={}",
                             c->id)),
            "approved|9|好\n");
  // The step records the account that decided, and the note gets a prefix saying that staff
  // handled it directly.
  EXPECT_EQ(rows("SELECT status,acted_by,note FROM attendance_request_steps WHERE kind='leave_cancel'"),
            "approved|9|考勤人員直接處理：好\n");
  EXPECT_EQ(cancel(1, "").error().message, "這張假單已經銷假");
}

// The month lock is checked twice, when a cancellation is filed and again when it is approved,
// since a month can be closed in between.
TEST_F(LeaveCancelTest, WholeCancellationAndClosedMonths) {
  close_month("2026-03");
  EXPECT_EQ(cancel(2, "").error().message, "2026-03 已完成月結並鎖定；請由系統管理者重開後再更正資料");
  sql("UPDATE attendance_period_closes SET status='reopened';");
  auto c = cancel(2, "");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->message, "已送出銷假申請，核准前原假單照常計算");
  // The month was closed again before the decision.
  close_month("2026-03");
  EXPECT_EQ(review(c->id, "approved").error().message, "2026-03 已完成月結並鎖定；請由系統管理者重開後再更正資料");
  // Rejecting is allowed in a closed month because it changes no leave days. It also shows that
  // the refused approval left the cancellation pending.
  EXPECT_TRUE(review(c->id, "rejected", "月已結"));
  EXPECT_EQ(rows("SELECT status FROM attendance_leave_requests WHERE id=2"), "approved\n");
  // After a rejection a new cancellation may be filed.
  sql("DELETE FROM attendance_period_closes;");
  auto again = cancel(2, "");
  ASSERT_TRUE(again);
  ASSERT_TRUE(review(again->id, "approved"));
  // Cancelling the whole leave changes its status but keeps the day row, whereas the partial route
  // deletes rows. Code that adds up leave days must therefore look at the status of the request
  // too.
  EXPECT_EQ(rows("SELECT status,(SELECT COUNT(*) FROM attendance_leave_days WHERE request_id=2) FROM "
                 "attendance_leave_requests WHERE id=2"),
            "cancelled|1\n");
}

TEST_F(LeaveCancelTest, StepsComeFromTheLeave) {
  // Leave 1 names a deputy and its manager step carries a limit of 480 and a fallback account.
  // Leave 2 has a deputy step but names no deputy.
  sql("INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,approver_ref,"
      "final_if_minutes_le,fallback_account_id,status,acted_by) VALUES"
      "('leave',1,1,'代理人同意','delegate',NULL,NULL,NULL,'approved',105),"
      "('leave',1,2,'主管審核','manager',NULL,480,77,'skipped',NULL),"
      "('leave',2,1,'代理人同意','delegate',NULL,NULL,NULL,'approved',105),"
      "('leave',2,2,'人事','staff',NULL,NULL,NULL,'approved',9);"
      "UPDATE attendance_leave_requests SET delegate_person_id=2 WHERE id=1;");
  auto with_deputy = cancel(1, "");
  auto without = cancel(2, "");
  ASSERT_TRUE(with_deputy && without);
  // The steps are copied, but not their progress: the first becomes active and gets its activation
  // time, later ones wait, even where the original was skipped. The deputy step of leave 1 is
  // renamed, and its limit and fallback account carry over. Leave 2 loses its deputy step, so its
  // staff step moves up to number 1.
  EXPECT_EQ(rows("SELECT request_id,step_no,step_name,approver_kind,COALESCE(final_if_minutes_le,'-'),"
                 "COALESCE(fallback_account_id,'-'),status,activated_at IS NOT NULL,assigns_delegate FROM "
                 "attendance_request_steps WHERE kind='leave_cancel' ORDER BY request_id,step_no"),
            fmt::format("{0}|1|代理人同意（確認不必代理）|delegate|-|-|active|1|0\n{0}|2|主管審核|manager|480|77|waiting|0|0\n"
                        "{1}|1|人事|staff|-|-|active|1|0\n",
                        with_deputy->id, without->id));

  // A leave without step rows takes its workflow's; only deputy steps, no deputy: one manager step.
  auto workflow = db::system_workflow(conn, "leave").value();
  // Reduces the workflow to one deputy step and adds leave 5 with neither steps nor a deputy, so
  // nothing remains to copy.
  sql(fmt::format("UPDATE approval_workflows SET custom=1 WHERE id={0};"
                  "DELETE FROM approval_workflow_steps WHERE workflow_id={0};"
                  "INSERT INTO approval_workflow_steps(workflow_id,step_no,step_name,approver_kind) "
                  "VALUES({0},1,'代理人','delegate');"
                  "INSERT INTO attendance_leave_requests(id,user_no,person_id,start_date,end_date,leave_type,reason,"
                  "status,requested_by) VALUES(5,1,1,'2026-03-13','2026-03-13','sick','看診','approved',101);"
                  "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date) "
                  "VALUES(5,1,'sick','2026-03-13');",
                  workflow.id));
  auto old = cancel(5, "");
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(rows(fmt::format("SELECT step_no,step_name,approver_kind,status FROM attendance_request_steps WHERE "
                             "kind='leave_cancel' AND request_id={}",
                             old->id)),
            "1|主管審核|manager|active\n");
}

// 2024 is a leap year, so 2024-01-01 to 2025-01-01 is exactly 366 days apart and passes, while one
// day more is refused. A month written with one digit is a format error.
TEST(LeaveList, RangeRulesAndDetails) {
  struct Range {
    const char *from, *to, *refusal;
  } ranges[] = {{"2024-01-01", "2025-01-01", ""},
                {"2024-01-01", "2025-01-02", "查詢區間最多 366 天"},
                {"2024-01-02", "2024-01-01", "結束日期不可早於開始日期"},
                {"2024-1-01", "2024-01-01", "日期格式請使用 YYYY-MM-DD"}};
  for (const auto& r : ranges) {
    auto v = validate_list_range(r.from, r.to);
    EXPECT_EQ(v ? std::string() : v.error().message, r.refusal) << r.from << " " << r.to;
  }
  EXPECT_EQ(format_leave_span_label("病假", "half_day", "pm", "", ""), "病假 · 下午半日");
  EXPECT_EQ(format_leave_span_label("病假", "half_day", "am", "", ""), "病假 · 上午半日");
  EXPECT_EQ(format_leave_span_label("事假", "hours", "", "09:00", "11:30"), "事假 · 09:00–11:30");
  // Without times, an hourly leave shows a general word in place of an empty range.
  EXPECT_EQ(format_leave_span_label("事假", "hours", "", "", ""), "事假 · 時數");
}

TEST_F(LeaveCancelTest, TheStaffListKeepsToTheRangeAndThePerson) {
  // The account, the department and the assignment together make person 2 the manager of person 1,
  // so that the active step of leave 4 can show a name.
  sql("INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(102,'boss','x','viewer');"
      "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(102,2,2);"
      "INSERT INTO hr_departments(id,name,manager_user_no) VALUES(1,'總務',2);"
      "INSERT INTO hr_person_assignments(person_id,department_id,effective_from) VALUES(1,1,'2026-01-01');"
      "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,status) "
      "VALUES('leave',4,1,'主管審核','manager','active');"
      // A retired holder of user number 1 with a leave in the range.
      "INSERT INTO person_identity(id,user_no,retired_at) VALUES(9,1,'2025-12-31');"
      "INSERT INTO attendance_leave_requests(id,user_no,person_id,start_date,end_date,leave_type,reason,status,"
      "requested_by) VALUES(6,1,9,'2026-03-05','2026-03-12','sick','舊人','approved',101);");
  auto list = list_leave_requests(conn, "2026-03-09", "2026-03-12");
  ASSERT_TRUE(list) << list.error().message;
  auto doc = nlohmann::json::parse(*list);
  std::vector<std::int64_t> ids;
  for (const auto& r : doc["rows"]) ids.push_back(r["id"]);
  // Leave 6 overlaps the range and has user number 1, but belongs to the retired identity 9, so it
  // is missing. Leave 1 is included because it ends on the first day of the range.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 3, 2, 1}));  // pending first, then newest start
  EXPECT_EQ(doc["rows"][0]["waiting"], "待主管審核（林主管）");
  // Leave 3 is approved, so nobody is being waited for. It was stored without a part of the day
  // and is shown as a morning.
  EXPECT_TRUE(doc["rows"][1]["waiting"].is_null());
  EXPECT_EQ(doc["rows"][1]["detail"], "病假 · 上午半日");
  EXPECT_EQ(doc["from"], "2026-03-09");
  // The list applies the same limit of 366 days as the range check above; this range is 368 days
  // long.
  EXPECT_EQ(list_leave_requests(conn, "2026-03-09", "2027-03-12").error().message, "查詢區間最多 366 天");
}

}  // namespace
}  // namespace veko::requests
