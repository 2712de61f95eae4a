// The staff inbox over every pending request.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_flow_rules/approval_seed.h"
#include "approval_flow_rules/step_engine.h"
#include "attendance_requests/queue_inbox.h"
#include "attendance_requests/queue_inbox_rows.h"
#include "db/request_workflows.h"

namespace veko::requests {
namespace {

using nlohmann::json;

// Department 1 managed by person 2 (account 20); person 1 (account 10) and
// 312 (emp A12, no account) work there; person 4 has no department and no
// approver; 90 is attendance staff.
class Inbox : public test::ApprovalDb {
 protected:
  // Runs the base setup first, since the helpers below use its connection. Account 90 is linked to
  // no person; the third argument makes it staff. Person 4 gets no department, so a request of
  // that person has no manager to wait for.
  void SetUp() override {
    ApprovalDb::SetUp();
    department(1, 2);
    for (std::int64_t n : {1, 2, 312}) person(n, 1);
    person(4);
    account(10, 1);
    account(20, 2);
    account(40, 4);
    account(90, {}, true);
    // The employee number lets the search test reach user 312 by a second text. If the type code
    // trip already exists, the upsert changes only its category and keeps the stored label and
    // payroll value.
    sql("UPDATE users SET emp_id='A12' WHERE user_no=312;"
        "INSERT INTO attendance_leave_types(code,label,payroll_as,category) VALUES('trip','出差','official',"
        "'official_trip') ON CONFLICT(code) DO UPDATE SET category='official_trip';");
    ASSERT_TRUE(db::ensure_system_workflows(*conn));
  }
  // The assertion returns from this helper only, so a test runs on after a failed start with the
  // failure recorded.
  void start(std::string_view kind, std::int64_t id) {
    auto r = approval::start_request_approval(*conn, kind, id);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Writes the row directly and returns its id. No status is given, so the column default applies,
  // and no approval steps exist until start is called. The person id is 100 plus the user number,
  // which matches the literal 101 in the other inserts for user 1.
  std::int64_t correction(std::int64_t user_no, std::string date, std::string time = "09:00") {
    EXPECT_TRUE(conn->execute("INSERT INTO attendance_corrections(user_no,person_id,work_date,punch_date,punch_time,"
                              "punch_kind,reason,created_by) VALUES(?1,?2,?3,?3,?4,'in','忘記打卡',0)",
                              user_no, 100 + user_no, date, time));
    return conn->last_insert_rowid();
  }
  // The defaults apply no filter. The function is static because the default argument of inbox
  // calls it, and a default argument cannot use a non-static member.
  static InboxQuery query(std::int64_t page, std::string kind = "all", std::string stage = "all",
                          std::string month = "", std::string q = "") {
    return InboxQuery{page, std::move(kind), std::move(stage), std::move(month), std::move(q)};
  }
  // On an error this records a failure and hands back a null json instead of rows.
  json inbox(InboxQuery q = query(1)) {
    auto r = inbox_rows(*conn, q);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : json{};
  }
  // Reduces the answer to kind:id texts in the order received, so one comparison checks both which
  // rows were chosen and how they were sorted.
  static std::vector<std::string> kinds(const json& answer) {
    std::vector<std::string> out;
    for (const auto& row : answer["rows"]) out.push_back(row["kind"].get<std::string>() + ":" + row["id"].dump());
    return out;
  }
};

// An empty inbox still answers with an array, zero totals and page 1, not null or page 0.
TEST_F(Inbox, NothingPending) {
  const auto a = inbox();
  EXPECT_EQ(a["rows"], json::array());
  for (const char* k : {"total", "pending_total", "stage1_total", "stage2_total", "unassigned_total"}) EXPECT_EQ(a[k], 0) << k;
  EXPECT_EQ(a["page"], 1);
  EXPECT_EQ(a["page_size"], 50);
  EXPECT_EQ(a["levels"], 1);
}

TEST_F(Inbox, EveryKindWithItsTexts) {
  // Leave 3 is approved and so is not listed itself; it is there as the parent of cancellation 1,
  // whose dates are stored in descending order on purpose. Ids repeat across the tables, so a row
  // is identified only by kind and id together.
  sql("INSERT INTO attendance_overtime_requests(id,user_no,person_id,work_date,start_time,end_time,reason,"
      "requested_by,apply_timing,pay_type) VALUES(1,1,101,'2026-03-05','18:00','20:30','趕工',10,'advance','pay');"
      "INSERT INTO attendance_personal_outings(id,user_no,person_id,work_date,out_at,return_at,return_manual,"
      "minutes,reason,status) VALUES(1,1,101,'2026-03-06','2026-03-06 09:15:00','2026-03-06 10:40:00',1,85,"
      "'洽公','pending');"
      "INSERT INTO attendance_after_hours_exemptions(id,person_id,user_no,work_date,quota_minutes,reason) "
      "VALUES(1,101,1,'2026-03-07',40,'家裡有事');"
      "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,"
      "requested_by,duration_kind,part) VALUES(1,1,101,'sick','2026-03-30','2026-04-02','感冒',10,'full_day',''),"
      "(2,1,101,'trip','2026-03-09','2026-03-09','出差',10,'half_day','pm');"
      "INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,reason,"
      "requested_by,status) VALUES(3,1,101,'annual','2026-02-02','2026-02-04','旅遊',10,'approved');"
      "INSERT INTO attendance_leave_cancellations(id,leave_request_id,person_id,reason,requested_by,cancel_dates)"
      " VALUES(1,3,101,'提早回來',10,'[\"2026-02-04\",\"2026-02-03\"]');");
  correction(1, "2026-03-04");
  // The cancellation is left out, so it has no started steps, yet it is still one of the seven
  // pending rows expected below.
  for (auto [kind, id] : {std::pair{"overtime", 1}, {"outing", 1}, {"ot_exempt", 1}, {"leave", 1}, {"leave", 2},
                          {"correction", 1}})
    start(kind, id);
  const auto all = inbox();
  ASSERT_EQ(all["pending_total"], 7);
  // Keyed by kind and id because this test looks at texts, not at the order of rows.
  std::map<std::string, json> by;
  for (const auto& row : all["rows"]) by[row["kind"].get<std::string>() + row["id"].dump()] = row;
  EXPECT_EQ(by["correction1"]["detail"], "09:00 上班卡");
  EXPECT_EQ(by["overtime1"]["detail"], "18:00–20:30");
  EXPECT_EQ(by["overtime1"]["apply_timing"], "advance");
  // 09:15 to 10:40 is the stored 85 minutes. The date and the seconds are cut from the times, and
  // return_manual=1 adds the words about a return entered by hand.
  EXPECT_EQ(by["outing1"]["detail"], "09:15–10:40（85 分，補登返回）");
  EXPECT_EQ(by["ot_exempt1"]["detail"], "40 分");
  EXPECT_EQ(by["leave1"]["date"], "2026-03-30–2026-04-02");
  EXPECT_EQ(by["leave1"]["detail"], "病假 · 整日");
  EXPECT_EQ(by["leave2"]["date"], "2026-03-09");
  EXPECT_EQ(by["leave2"]["detail"], "出差 · 下午半日");
  // Stored as 02-04 then 02-03, answered in ascending order.
  EXPECT_EQ(by["leave_cancel1"]["cancel_dates"], json({"2026-02-03", "2026-02-04"}));
  EXPECT_EQ(by["leave1"]["waiting"], "待主管審核（員工2）");
  EXPECT_EQ(by["leave1"]["approvers"], json({"員工2"}));
  // A field that does not apply to a kind is absent, not null.
  EXPECT_FALSE(by["leave1"].contains("cancel_dates"));
  EXPECT_FALSE(by["correction1"].contains("category"));

  struct Case {
    InboxQuery q;
    std::vector<std::string> rows;
  };
  // Leave 2 has the category official_trip, so it answers to that filter and is missing under
  // leave. Leave 1 runs from 03-30 to 04-02 and is therefore found under April; the cancellation
  // is found under February, the month of leave 3.
  const std::vector<Case> cases{
      {query(1, "official_trip"), {"leave:2"}},
      {query(1, "leave"), {"leave:1"}},
      {query(1, "leave_cancel"), {"leave_cancel:1"}},
      {query(1, "bogus"), {}},  // filled below: every row
      {query(1, "all", "all", "2026-04"), {"leave:1"}},
      {query(1, "all", "all", "2026-02"), {"leave_cancel:1"}},
  };
  for (const auto& c : cases) {
    const auto a = inbox(c.q);
    // An unknown kind acts as no filter and gives all seven rows, so the empty list in the table
    // is not compared.
    if (c.q.kind == "bogus") {
      EXPECT_EQ(a["total"], 7);
      continue;
    }
    EXPECT_EQ(kinds(a), c.rows) << c.q.kind << " " << c.q.month;
    EXPECT_EQ(a["pending_total"], 7) << "totals ignore the filters";
  }
  const auto march = kinds(inbox(query(1, "all", "all", "2026-03")));
  EXPECT_NE(std::ranges::find(march, "leave:1"), march.end()) << "a leave across months is listed in both";
  // The text has the right shape but month 13 does not exist; this must be an error, not an empty
  // list.
  auto bad = inbox_rows(*conn, query(1, "all", "all", "2026-13"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "月份格式無效，請使用 YYYY-MM");
}

// Builds two rows in stage 1 (older, newer) and two in stage 2 (staff_stage, two_stage), then
// checks totals, order, stage filters and search on the same four.
TEST_F(Inbox, StagesSearchAndOrder) {
  const auto older = correction(4, "2026-03-01");  // no approver: falls to staff at step 1
  const auto newer = correction(312, "2026-03-02");
  const auto staff_stage = correction(1, "2026-03-20");
  for (auto id : {older, newer, staff_stage}) start("correction", id);
  // With a staff step as its only step, this request counts as stage 2 although no manager has
  // decided on it.
  steps("correction", staff_stage, {{"考勤人員審核", "staff"}});
  // This row reaches stage 2 the other way: its stage column says 2 and start is never called for
  // it, so the decision inserted next is what tells of the manager's approval.
  ASSERT_TRUE(conn->execute("INSERT INTO attendance_corrections(user_no,person_id,work_date,punch_date,punch_time,"
                            "punch_kind,reason,created_by,stage) VALUES(1,101,'2026-03-21','2026-03-21','18:00',"
                            "'out','忘記',10,2)"));
  const auto two_stage = conn->last_insert_rowid();
  ASSERT_TRUE(conn->execute("INSERT INTO attendance_request_approvals(kind,request_id,stage,decision,actor_id,note,at) "
                            "VALUES('correction',?1,1,'approved',20,'可','2026-03-22 09:00:00')",
                            two_stage));

  const auto all = inbox();
  EXPECT_EQ(all["stage2_total"], 2);
  EXPECT_EQ(all["stage1_total"], 2);
  EXPECT_EQ(all["unassigned_total"], 1);
  // The stage 2 rows are dated 03-20 and 03-21, the others 03-01 and 03-02. Sorting by date alone
  // would put the first pair last.
  const std::vector<std::string> order{"correction:" + std::to_string(staff_stage),
                                       "correction:" + std::to_string(two_stage), "correction:" + std::to_string(older),
                                       "correction:" + std::to_string(newer)};
  EXPECT_EQ(kinds(all), order) << "staff-stage rows first, then by date";
  const auto& stage2 = all["rows"][1];
  EXPECT_EQ(stage2["waiting"], "主管已核准，待考勤人員最後審核");
  EXPECT_EQ(stage2["stage1_by"], "員工2");
  EXPECT_EQ(stage2["stage1_at"], "2026-03-22 09:00:00");
  EXPECT_EQ(stage2["stage1_note"], "可");
  // Row 2 is the request without an approver. It counts in stage 1, but its text says that staff
  // must act.
  EXPECT_EQ(all["rows"][2]["waiting"], "待考勤人員審核");

  // The unassigned rows are a part of stage 1, so the request found here is also one of the two
  // under stage 1 below.
  const auto unassigned = inbox(query(1, "all", "unassigned"));
  EXPECT_EQ(unassigned["total"], unassigned["unassigned_total"]);
  EXPECT_EQ(kinds(unassigned), std::vector<std::string>{"correction:" + std::to_string(older)});
  EXPECT_EQ(inbox(query(1, "all", "2"))["total"], 2);
  EXPECT_EQ(inbox(query(1, "all", "1"))["total"], 2);
  // Both texts are found in 312 or A12, and the lower-case one shows that case is ignored. The
  // other users, 1 and 4, contain neither.
  for (const char* q : {"12", "a12"})
    EXPECT_EQ(kinds(inbox(query(1, "all", "all", "", q))), std::vector<std::string>{"correction:" + std::to_string(newer)}) << q;
}

// 51 rows are one more than a page of 50, which gives a full first page and a second page with one
// row.
TEST_F(Inbox, PagesClampToTheRange) {
  // The minutes run from 08:00 to 08:50, so no two punches are equal. No steps are started, and
  // the rows are listed all the same.
  for (int i = 0; i < 51; ++i) correction(1, "2026-03-01", fmt::format("{:02}:{:02}", 8 + i / 60, i % 60));
  struct Case {
    std::int64_t asked, shown;
    std::size_t rows;
  };
  // Pages below 1 become 1 and pages past the end become the last one; the answer reports the page
  // shown, not the page asked for.
  for (auto c : {Case{0, 1, 50}, Case{-3, 1, 50}, Case{2, 2, 1}, Case{9, 2, 1}}) {
    const auto a = inbox(query(c.asked));
    EXPECT_EQ(a["page"], c.shown) << c.asked;
    EXPECT_EQ(a["rows"].size(), c.rows) << c.asked;
    EXPECT_EQ(a["total"], 51);
  }
}

}  // namespace
}  // namespace veko::requests
