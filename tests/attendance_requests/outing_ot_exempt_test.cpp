// Outings and after-hours exemptions: records, month lists, decisions,
// withdrawal, voiding, and the leave span of an outing's excess time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_requests/ot_exempt.h"
#include "attendance_requests/outing.h"
#include "attendance_requests/in_transaction.h"
#include "db/open.h"
#include "db/raw_db.h"
#include "support/temp_dir.h"

namespace veko::requests {
namespace {

// Tests personal outings and after-hours exemptions from stored rows through to listing, decision,
// withdrawal and voiding. Rows are inserted directly in SQL, changes run through in_tx() so that
// each has its own transaction, and results are read back from the returned message, the JSON
// month list or the table. The tests are sequences: a refused call must leave its row unchanged,
// because a later step relies on the status it had. The leave span of an outing is computed from
// JSON alone and needs no database.
class OutingExemptTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  db::Connection conn = std::move(*db::open_database(dir.file("o.db")));

  void SetUp() override {
    // Person 9 is a retired identity of the same user 1, used to see whether rows filed under it
    // reach the month list.
    sql("INSERT INTO users(user_no,name,emp_id) VALUES(1,'王小明','E001');"
        "INSERT INTO person_identity(id,user_no) VALUES(1,1);"
        "INSERT INTO person_identity(id,user_no,retired_at) VALUES(9,1,'2025-01-01');");
  }
  void sql(const std::string& s) {
    auto r = conn.exec_script(s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }
  template <class F>
  auto in_tx(F f) {
    return test::in_transaction(conn, f);
  }
  std::string value(const std::string& s) { return conn.query_value<std::string>(s).value(); }
};

TEST_F(OutingExemptTest, OneOpenOutingAndTheMonthList) {
  sql("INSERT INTO attendance_personal_outings(id,person_id,user_no,work_date,out_at,status) "
      "VALUES(1,1,1,'2026-03-02','2026-03-02 10:00','out');");
  // The refusal comes from the database itself, so it holds even for code that inserts without
  // going through the outing functions.
  EXPECT_FALSE(conn.exec_script("INSERT INTO attendance_personal_outings(person_id,user_no,work_date,out_at,status) "
                                "VALUES(1,1,'2026-03-02','2026-03-02 11:00','out');"))
      << "a second open outing of one user number";
  sql("INSERT INTO attendance_personal_outings(id,person_id,user_no,work_date,out_at,return_at,minutes,status,"
      "leave_request_id) VALUES(2,1,1,'2026-03-03','2026-03-03 14:00','2026-03-03 15:10',70,'pending',5),"
      "(3,1,1,'2026-03-04','2026-03-04 09:00','2026-03-04 09:30',30,'withdrawn',NULL),"
      "(4,9,1,'2026-03-05','2026-03-05 09:00','2026-03-05 09:30',30,'pending',NULL),"
      "(5,1,1,'2026-04-01','2026-04-01 09:00','2026-04-01 09:30',30,'pending',NULL);");
  auto list = list_outings(conn, "2026-03");
  ASSERT_TRUE(list) << list.error().message;
  auto doc = nlohmann::json::parse(*list);
  // Of five outings two remain: 3 is withdrawn, 4 belongs to the retired identity and 5 lies in
  // April.
  ASSERT_EQ(doc["rows"].size(), 2u) << *list;
  // The later work date comes first, so 03-03 precedes 03-02.
  EXPECT_EQ(doc["rows"][0]["id"], 2);
  EXPECT_EQ(doc["rows"][0]["leave_request_id"], 5);
  // A leave_request_id alone does not make an outing converted; this test stores no leave request
  // 5.
  EXPECT_EQ(doc["rows"][0]["converted"], false);
  EXPECT_EQ(doc["rows"][0]["emp_id"], "E001");
  EXPECT_EQ(doc["rows"][1]["id"], 1);
  // An outing still open has no return time, yet its minutes are given as 0 and not as null.
  EXPECT_TRUE(doc["rows"][1]["return_at"].is_null());
  EXPECT_EQ(doc["rows"][1]["minutes"], 0);
  EXPECT_EQ(doc["month"], "2026-03");
  EXPECT_FALSE(list_outings(conn, "2026-13"));

  // Withdrawal: out or pending only.
  EXPECT_EQ(in_tx([&] { return withdraw_outing(conn, 1, 101, 2); }).error().message, "只能撤回自己的外出紀錄");
  // The last argument must match the user number of the outing: 2 was refused above and 1 passes.
  ASSERT_TRUE(in_tx([&] { return withdraw_outing(conn, 1, 101, 1); }));
  EXPECT_EQ(value("SELECT status||'|'||review_note FROM attendance_personal_outings WHERE id=1"), "withdrawn|申請人撤回");
  // A rejection needs a reason of at least 3 characters and this one has 2. The row stays pending,
  // which lets the approval below succeed with an empty note.
  EXPECT_EQ(in_tx([&] { return update_outing_status(conn, 2, "rejected", 9, "ab"); }).error().message,
            "退回申請請填寫至少 3 個字的原因");
  ASSERT_TRUE(in_tx([&] { return update_outing_status(conn, 2, "approved", 9, ""); }));
  // A decision applies once; repeating it finds no pending row and is refused.
  EXPECT_EQ(in_tx([&] { return update_outing_status(conn, 2, "approved", 9, ""); }).error().message,
            "申請已處理或不存在，請重新整理");
  EXPECT_EQ(in_tx([&] { return withdraw_outing(conn, 2, 101, 1); }).error().message, "這筆外出已審核完成，不能撤回");
  EXPECT_EQ(in_tx([&] { return withdraw_outing(conn, 77, 101, 1); }).error().message, "找不到這筆外出紀錄");
}

// The span covers the last minutes before the return: 15:10 less an excess of 30 gives 14:40 to
// 15:10. Outings 1 to 3 are passed over as still out, already converted and rejected; outing 5
// would qualify too, but 4 comes first.
TEST(OutingExcessLeaveSpan, TheFirstUnconvertedReturnedOuting) {
  auto outings = nlohmann::json::parse(R"([
    {"id":1,"status":"out","converted":false,"return_at":null,"work_date":"2026-03-01"},
    {"id":2,"status":"approved","converted":true,"return_at":"2026-03-02 11:00","work_date":"2026-03-02"},
    {"id":3,"status":"rejected","converted":false,"return_at":"2026-03-02 12:00","work_date":"2026-03-02"},
    {"id":4,"status":"pending","converted":false,"return_at":"2026-03-02 15:10","work_date":"2026-03-02"},
    {"id":5,"status":"pending","converted":false,"return_at":"2026-03-03 16:00","work_date":"2026-03-03"}])");
  auto span = outing_excess_leave_span(outings, 30);
  ASSERT_TRUE(span);
  EXPECT_EQ(*span, nlohmann::json::parse(R"({"outing_id":4,"date":"2026-03-02","start":"14:40","end":"15:10"})"));
  // The minute of the return time has one digit, so it cannot be parsed and no span results.
  EXPECT_FALSE(outing_excess_leave_span(nlohmann::json::parse(R"([{"id":1,"status":"pending","converted":false,
      "return_at":"2026-03-02 15:1","work_date":"2026-03-02"}])"),
                                        30));
  // The accepted form has a space between date and time and ends at 23:59; midnight as 24:00 and
  // the T separator are both refused.
  EXPECT_FALSE(parse_local_minute("2026-03-02 24:00"));
  EXPECT_FALSE(parse_local_minute("2026-03-02T10:00"));
  EXPECT_TRUE(parse_local_minute("2026-03-02 23:59"));
}

TEST_F(OutingExemptTest, ExemptionsDecidedWithdrawnAndVoided) {
  sql("INSERT INTO attendance_after_hours_exemptions(id,person_id,user_no,work_date,quota_minutes,reason,status) "
      "VALUES(1,1,1,'2026-03-02',60,'趕工','pending'),(2,1,1,'2026-03-03',60,'趕工','pending'),"
      "(3,1,1,'2026-03-04',0,'趕工','withdrawn'),(4,1,1,'2026-02-27',30,'趕工','approved');"
      "INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
      "VALUES('2026-02',1,'closed','{}','x',1);");
  EXPECT_FALSE(conn.exec_script("INSERT INTO attendance_after_hours_exemptions(person_id,user_no,work_date) "
                                "VALUES(1,1,'2026-03-02');"))
      << "one live exemption per person and day";
  // Exemption 1 is still pending, and voiding takes only approved ones; a pending request is
  // withdrawn by its applicant instead.
  EXPECT_EQ(in_tx([&] { return cancel_after_hours_exemption(conn, 1, 9, "", false); }).error().message,
            "只有已核准的申請可以作廢，請重新整理");
  // Exemption 4 is approved, so only the closed month stands in the way.
  EXPECT_EQ(in_tx([&] { return cancel_after_hours_exemption(conn, 4, 9, "", false); }).error().message,
            "2026-02 已完成月結並鎖定；請由系統管理者重開後再更正資料");
  EXPECT_EQ(in_tx([&] { return cancel_after_hours_exemption(conn, 99, 9, "", false); }).error().message,
            "找不到這筆免延長加班申請");
  ASSERT_TRUE(in_tx([&] { return review_after_hours_exemption(conn, 1, "approved", 9, ""); }));
  // One character over the limit of 300. The exemption must remain approved for the next call to
  // void it.
  EXPECT_EQ(in_tx([&] { return cancel_after_hours_exemption(conn, 1, 9, std::string(301, 'n'), false); })
                .error()
                .message,
            "作廢原因最多 300 個字");
  // A note of blanks counts as empty and is replaced by the default text. The final true marks a
  // person handling their own request: it lengthens the message and adds a second audit entry.
  auto voided = in_tx([&] { return cancel_after_hours_exemption(conn, 1, 9, "   ", true); });
  ASSERT_TRUE(voided);
  EXPECT_EQ(*voided, "已作廢，當天恢復計入延時（系統管理者處理本人申請，已留存稽核紀錄）");
  EXPECT_EQ(value("SELECT status||'|'||reviewed_by||'|'||review_note FROM attendance_after_hours_exemptions WHERE "
                  "id=1"),
            "cancelled|9|考勤人員作廢");
  EXPECT_EQ(value("SELECT group_concat(target,' / ') FROM auth_audit WHERE action='attendance_ot_exempt_cancel'"),
            "id=1;user=1;date=2026-03-02 / id=1;reviewer=9;self_approved=1");
  // A new exemption for that day can be filed once the first was voided.
  sql("INSERT INTO attendance_after_hours_exemptions(person_id,user_no,work_date) VALUES(1,1,'2026-03-02');");

  // The first withdrawal ends the pending state, so repeating it is refused.
  ASSERT_TRUE(in_tx([&] { return withdraw_ot_exemption(conn, 2, 101, 1); }));
  EXPECT_EQ(in_tx([&] { return withdraw_ot_exemption(conn, 2, 101, 1); }).error().message,
            "這筆申請已審核完成，不能撤回");

  auto feb = nlohmann::json::parse(list_ot_exemptions(conn, "2026-02").value());
  ASSERT_EQ(feb["rows"].size(), 1u);
  EXPECT_EQ(feb["rows"][0]["month_closed"], true);
  auto march = nlohmann::json::parse(list_ot_exemptions(conn, "2026-03").value());
  std::vector<std::string> statuses;
  for (const auto& r : march["rows"]) statuses.push_back(r["status"]);
  // The withdrawn exemptions 2 and 3 are left out of the list, while the voided one stays beside
  // the new request for the same day.
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "cancelled"})) << march.dump();
  EXPECT_EQ(march["rows"][1]["month_closed"], false);
  EXPECT_TRUE(march["rows"][0]["reviewed_at"].is_null());
}

}  // namespace
}  // namespace veko::requests
