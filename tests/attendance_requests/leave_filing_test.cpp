// Filing a leave in one transaction (all or nothing) and withdrawing it.
#include "attendance_requests/leave_filing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "attendance_requests/in_transaction.h"
#include "db/open.h"
#include "db/raw_db.h"
#include "support/temp_dir.h"

namespace veko::requests {
namespace {

// Files leaves inside a transaction owned by the caller and checks that the request, its day rows,
// attachments, steps, outing link and audit entry are stored together or not at all. Tests start
// from the valid sick leave that filing returns, change single fields, and pass it to file, which
// acts as account 101. An upload has to be staged before a filing can attach it, and attaching
// uses it up. Withdrawal is tested on leaves filed the same way.
constexpr const char* kKeyA = "0123456789abcdef0123456789abcdef";
constexpr const char* kKeyB = "fedcba9876543210fedcba9876543210";
// A published plan for a day off without shifts. SetUp gives it to person 1 for 03-07 and 03-08,
// which makes those dates count 0 units.
constexpr const char* kRest = R"({"day_type":"rest","shifts":[],"note":""})";

// Each test gets its own database file. The connection is declared after dir because its
// initialiser needs the path.
class LeaveFilingTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  db::Connection conn = std::move(*db::open_database(dir.file("f.db")));

  // The users differ in what matters for a deputy: 5 is employed and has a login, 6 is employed
  // without a login, and 7 is inactive. Both keys are staged for account 101, the account that
  // files.
  void SetUp() override {
    sql("INSERT INTO users(user_no,name) VALUES(1,'王小明'),(5,'李代理'),(6,'陳無帳號');"
        "INSERT INTO users(user_no,name,employment_status) VALUES(7,'離職','inactive');"
        "INSERT INTO person_identity(id,user_no) VALUES(1,1),(5,5),(6,6),(7,7);"
        "INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(101,'a1','x','viewer'),"
        "(105,'a5','x','viewer');"
        "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(101,1,1),(105,5,5);"
        "INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) VALUES"
        "(1,'2026-03-07','" + std::string(kRest) + "','r',1),(1,'2026-03-08','" + std::string(kRest) + "','r',1);");
    stage(kKeyA, 101);
    stage(kKeyB, 101);
  }
  void sql(const std::string& s) {
    auto r = conn.exec_script(s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }
  void stage(const char* key, int account) {
    sql(fmt::format("INSERT INTO attendance_attachment_uploads(blob_key,uploaded_by,filename,mime_type,size_bytes,"
                    "sha256) VALUES('{}',{},'證明.jpg','image/jpeg',10,'h');",
                    key, account));
  }
  // The table name is joined into the text because SQL cannot bind a name as a parameter, so pass
  // literals only.
  std::int64_t count(const std::string& table) {
    return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM " + table).value();
  }
  // The default range is Friday to Monday, which gives four day rows but only two units because of
  // the two rest days.
  static LeaveFiling filing(const char* from = "2026-03-06", const char* to = "2026-03-09") {
    LeaveFiling f;
    f.user_no = 1;
    f.start_date = from;
    f.end_date = to;
    f.leave_type = "sick";
    f.duration_kind = "full_day";
    f.reason = "看診";
    return f;
  }
  // The caller's transaction, committed only on success.
  Result<FiledLeave> file(const LeaveFiling& f) {
    return test::in_transaction(conn, [&] { return file_leave_request(conn, f, 101); });
  }
  // The last argument is the user who must own the leave; an empty value skips that check.
  Result<void> withdraw(std::int64_t id, std::optional<std::int64_t> own = 1) {
    return test::in_transaction(conn, [&] { return withdraw_leave_request(conn, id, 101, own); });
  }
  std::string rows(const std::string& s) { return test::rows_of(conn, s); }
};

TEST_F(LeaveFilingTest, AFaultAtTheApprovalStartLeavesNothing) {
  // The filing is set up to touch each table: the outing can be linked and sick leave accepts an
  // attachment. The trigger then aborts the first insert of an approval step. Being temporary, it
  // exists on this connection only.
  sql("INSERT INTO attendance_personal_outings(id,user_no,person_id,work_date,out_at,status) "
      "VALUES(3,1,1,'2026-03-05','2026-03-05 10:00:00','pending');"
      "UPDATE attendance_leave_types SET attachment_mode='optional' WHERE code='sick';"
      "CREATE TEMP TRIGGER steps_fail BEFORE INSERT ON attendance_request_steps "
      "BEGIN SELECT RAISE(ABORT,'磁碟故障'); END;");
  auto f = filing();
  f.attachments = kKeyA;
  f.outing_id = "3";
  auto r = file(f);
  ASSERT_FALSE(r);
  // The database's own message must survive inside the returned error.
  EXPECT_NE(r.error().message.find("磁碟故障"), std::string::npos) << r.error().message;
  for (const char* table : {"attendance_leave_requests", "attendance_leave_days", "attendance_leave_attachments",
                            "attendance_request_steps"})
    EXPECT_EQ(count(table), 0) << table;
  // Both uploads are still staged, so the same attachment can be sent again after the failure.
  EXPECT_EQ(count("attendance_attachment_uploads"), 2);
  EXPECT_EQ(rows("SELECT COALESCE(leave_request_id,'-') FROM attendance_personal_outings"), "-\n");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM auth_audit WHERE action='attendance_leave_create'"), "0\n");

  // The same filing without the fault stores everything.
  sql("DROP TRIGGER temp.steps_fail;");
  // Uses the very same filing object. Anything left by the failed attempt, such as a used upload
  // or a linked outing, would make this one fail.
  auto ok = file(f);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->label, "病假");
  // Rest days get a row too, at 0 units.
  EXPECT_EQ(rows("SELECT work_date,units FROM attendance_leave_days ORDER BY work_date"),
            "2026-03-06|1.0\n2026-03-07|0.0\n2026-03-08|0.0\n2026-03-09|1.0\n");
  EXPECT_EQ(rows("SELECT step_no,step_name,status FROM attendance_request_steps WHERE kind='leave'"),
            "1|主管審核|active\n");
  EXPECT_EQ(rows("SELECT status,stage,workflow_name,requested_by FROM attendance_leave_requests"),
            "pending|1|預設請假流程|101\n");
  EXPECT_EQ(rows("SELECT request_id,blob_key,uploaded_by FROM attendance_leave_attachments"),
            fmt::format("{}|{}|101\n", ok->id, kKeyA));
  // Key A was used by the leave, so only key B is left.
  EXPECT_EQ(count("attendance_attachment_uploads"), 1);
  EXPECT_EQ(rows("SELECT leave_request_id FROM attendance_personal_outings"), fmt::format("{}\n", ok->id));
  // For a full day the part is empty and the time is a dash.
  EXPECT_EQ(rows("SELECT actor_id,target,outcome FROM auth_audit WHERE action='attendance_leave_create'"),
            fmt::format("101|id={};user=1;range=2026-03-06..2026-03-09;duration=full_day;part=;time=-|pending\n",
                        ok->id));
  // The weekend rows block a later full day on those dates.
  auto weekend = file(filing("2026-03-07", "2026-03-07"));
  ASSERT_FALSE(weekend);
  EXPECT_EQ(weekend.error().message, "所選日期皆為休息日或假日，實際扣 0 天，無須請假");
  // The outing is already taken as well, but the overlap is what gets reported.
  auto again = filing("2026-03-09", "2026-03-09");
  again.outing_id = "3";
  EXPECT_EQ(file(again).error().message, "2026-03-09 已有時段重疊的待覆核或已核准請假");
  // Moves to a free date so that the outing becomes the only reason to refuse. Outing 3 is linked
  // to the first leave and outing 4 does not exist.
  auto other = filing("2026-03-10", "2026-03-10");
  other.outing_id = "3";
  EXPECT_EQ(file(other).error().message, "這筆外出已轉過請假");
  other.outing_id = "4";
  EXPECT_EQ(file(other).error().message, "找不到要轉請假的外出紀錄");
  // A negative number is treated as no outing at all, so the filing goes through.
  other.outing_id = "-4";
  EXPECT_TRUE(file(other));
}

TEST_F(LeaveFilingTest, RefusalsOfTheFields) {
  // Sets up the types that the cases need: personal wants a document number and the deputy's
  // approval, annual wants an attachment, official accepts one, and menstrual is switched off. The
  // attachment setting of sick is left alone.
  sql("UPDATE attendance_leave_types SET delegate_mode='approve',doc_no_mode='required',doc_no_label='文號' "
      "WHERE code='personal';"
      "UPDATE attendance_leave_types SET enabled=0 WHERE code='menstrual';"
      "UPDATE attendance_leave_types SET attachment_mode='optional' WHERE code='official';"
      "UPDATE attendance_leave_types SET attachment_mode='required' WHERE code='annual';");
  // The key ending in 1 belongs to the filing account and the one ending in 2 to account 105.
  stage("00000000000000000000000000000001", 101);
  stage("00000000000000000000000000000002", 105);
  const std::string long_note(301, 'x');
  // Each edit is applied to a valid one-day sick leave, so the refusal can be traced to that edit.
  // Lengths are set one over their limit, such as 301 for 300. The short reason has blanks around
  // one character, which shows that it is trimmed before it is counted.
  struct Case {
    const char* name;
    std::function<void(LeaveFiling&)> edit;
    const char* refusal;
  } cases[] = {
      {"unknown type", [](LeaveFiling& f) { f.leave_type = "nope"; }, "請假類別無效"},
      {"disabled type", [](LeaveFiling& f) { f.leave_type = "menstrual"; }, "「生理假」目前沒有開放申請"},
      {"document number required", [](LeaveFiling& f) { f.leave_type = "personal"; }, "「事假」需要填文號"},
      {"document number too long", [](LeaveFiling& f) { f.doc_no = std::string(61, '1'); }, "公文號最多 60 個字"},
      {"hand-over note", [&](LeaveFiling& f) { f.delegate_note = long_note; }, "交接說明最多 300 個字"},
      {"outside deputy name", [](LeaveFiling& f) { f.delegate_external = std::string(41, 'a'); }, "外部職代姓名最多 40 個字"},
      {"both deputies",
       [](LeaveFiling& f) {
         f.delegate_external = "外包";
         f.delegate_user_no = 5;
       },
       "職務代理人與外部職代只能擇一"},
      {"oneself", [](LeaveFiling& f) { f.delegate_user_no = 1; }, "職務代理人不能是自己"},
      {"inactive deputy", [](LeaveFiling& f) { f.delegate_user_no = 7; }, "職務代理人必須是在職員工"},
      {"deputy without login",
       [](LeaveFiling& f) {
         // Personal leave was set to need the deputy's approval, which is why a login matters
         // here. The document number is filled in so that its own rule does not refuse the filing.
         f.leave_type = "personal";
         f.doc_no = "A1";
         f.delegate_user_no = 6;
       },
       "職務代理人還沒有可用的登入帳號，無法登入按同意"},
      {"reason too short", [](LeaveFiling& f) { f.reason = " 看 "; }, "請假原因請填 2 至 300 個字"},
      {"reason too long", [](LeaveFiling& f) { f.reason = std::string(301, 'r'); }, "請假原因請填 2 至 300 個字"},
      {"attachments not wanted", [](LeaveFiling& f) { f.attachments = kKeyA; }, "「病假」不需要附件，請移除附件後再送出"},
      {"attachment required", [](LeaveFiling& f) { f.leave_type = "annual"; }, "「特休」需要附上證明文件"},
      {"four attachments",
       [](LeaveFiling& f) {
         f.leave_type = "official";
         // Four different keys, the last of them never staged; the refusal must still be about the
         // number of attachments.
         f.attachments = fmt::format("{},{},00000000000000000000000000000001,00000000000000000000000000000003", kKeyA,
                                     kKeyB);
       },
       "每張假單最多 3 個附件"},
      {"upper-case key",
       [](LeaveFiling& f) {
         f.leave_type = "official";
         // Keys must be lower-case hex, so this one is refused for its form.
         f.attachments = "0123456789ABCDEF0123456789abcdef";
       },
       "附件編號無效"},
      {"somebody else's upload",
       [](LeaveFiling& f) {
         f.leave_type = "official";
         f.attachments = "00000000000000000000000000000002";
       },
       "附件不是你上傳的，或已超過 24 小時，請重新上傳"},
  };
  for (const auto& c : cases) {
    // Monday 03-09 is a working day, and it can be used for each case because a refused filing
    // leaves no leave to overlap with.
    auto f = filing("2026-03-09", "2026-03-09");
    c.edit(f);
    auto r = file(f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.refusal) << c.name;
  }
  EXPECT_EQ(count("attendance_leave_requests"), 0);
}

TEST_F(LeaveFilingTest, KeptAndDroppedFields) {
  // Makes official an official trip that needs a document number or an attachment, with neither
  // required by itself.
  sql("UPDATE attendance_leave_types SET category='official_trip',attachment_mode='optional',"
      "proof_rule='doc_or_attachment',doc_no_mode='optional' WHERE code='official';");
  auto f = filing("2026-03-09", "2026-03-09");
  f.doc_no = "文 1";           // dropped: sick leave has no document number
  f.trip_location = "台北";    // dropped: not an official trip
  // The note and the reason are both exactly 300 characters, the longest allowed.
  f.delegate_note = std::string(300, 'n');
  f.delegate_user_no = 5;
  f.reason = std::string(300, 'r');
  auto r = file(f);
  ASSERT_TRUE(r) << r.error().message;
  // The first two columns are empty because the fields were dropped without an error. The deputy
  // given by user number is stored as a person id.
  EXPECT_EQ(rows("SELECT doc_no,trip_location,delegate_person_id,length(delegate_note) FROM attendance_leave_requests"),
            "||5|300\n");

  auto trip = filing("2026-03-10", "2026-03-10");
  trip.leave_type = "official";
  // Neither proof is given yet. The attachment added below meets that rule, which leaves the
  // location of 101 characters as the next refusal.
  EXPECT_EQ(file(trip).error().message, "公文號或證明文件至少需填一項");
  trip.trip_location = std::string(101, 't');
  trip.attachments = std::string(kKeyA) + ", " + kKeyA;  // the same key counts once
  EXPECT_EQ(file(trip).error().message, "公出地點最多 100 個字");
  trip.trip_location = " 高雄 ";
  // The refused attempt has not used up the staged upload, so the same key still works here. The
  // location is stored without its blanks.
  auto stored = file(trip);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(rows(fmt::format("SELECT trip_location FROM attendance_leave_requests WHERE id={}", stored->id)), "高雄\n");
  EXPECT_EQ(count("attendance_leave_attachments"), 1);
}

TEST_F(LeaveFilingTest, Withdrawal) {
  auto filed = file(filing("2026-03-09", "2026-03-10"));
  ASSERT_TRUE(filed);
  // The leave belongs to user 1, so asking as user 2 is refused.
  EXPECT_EQ(withdraw(filed->id, 2).error().message, "只能撤回自己的假單");
  EXPECT_EQ(withdraw(99).error().message, "找不到這張假單");
  // A closed month blocks a withdrawal too, even though the leave is only pending; reopening the
  // month lifts the block.
  sql("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
      "VALUES('2026-03',1,'closed','{}','x',1);");
  EXPECT_EQ(withdraw(filed->id).error().message, "2026-03 已完成月結並鎖定；請由系統管理者重開後再更正資料");
  sql("UPDATE attendance_period_closes SET status='reopened';");
  ASSERT_TRUE(withdraw(filed->id, std::nullopt));
  // The withdrawing account is stored in the reviewer columns with a fixed note, and the open step
  // is closed with the same account and note.
  EXPECT_EQ(rows("SELECT status,reviewed_by,review_note FROM attendance_leave_requests"), "withdrawn|101|申請人撤回\n");
  EXPECT_EQ(rows("SELECT status,acted_by,note FROM attendance_request_steps"), "cancelled|101|申請人撤回\n");
  EXPECT_EQ(rows("SELECT target,outcome FROM auth_audit WHERE action='attendance_leave_withdraw'"),
            fmt::format("id={};user=1|ok\n", filed->id));
  EXPECT_EQ(withdraw(filed->id).error().message, "只有待審中的假單可以撤回；已核准的請申請銷假");
  auto approved = file(filing("2026-03-11", "2026-03-11"));
  ASSERT_TRUE(approved);
  // Sets the status directly, as only the approved state matters here. An approved leave has to go
  // through a cancellation instead of a withdrawal.
  sql("UPDATE attendance_leave_requests SET status='approved' WHERE id=" + std::to_string(approved->id));
  EXPECT_EQ(withdraw(approved->id).error().message, "只有待審中的假單可以撤回；已核准的請申請銷假");
  // A withdrawn leave no longer blocks its dates.
  EXPECT_TRUE(file(filing("2026-03-09", "2026-03-09")));
}

}  // namespace
}  // namespace veko::requests
