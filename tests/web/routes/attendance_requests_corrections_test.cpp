// Punch corrections over the real router: the punch window of the day's shift,
// double filings, and an approval that writes no punch yet is read once by the
// day evaluation.
#include <gtest/gtest.h>

#include <thread>

#include "attendance_eval.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "web/routes/request_routes_fixture.h"

namespace veko::test {
namespace {

// Files punch corrections as an employee, decides them as an attendance clerk, and checks each
// answer against the rows left in the database. SetUp turns the self-service switch on and
// publishes one day's shift, which sets the times a punch may have. The tests build their form
// bodies with one helper and post them through the two signed clients. The last test goes past the
// routes: it opens the server's database file itself and runs the evaluation loader on it, so the
// approval has to be stored before that step.
class CorrectionRoutes : public RequestRoutes {
 protected:
  void SetUp() override {
    person(1);
    exec("INSERT INTO app_settings(key,value) VALUES('self_service_correction','1');");
    // 2027-01-04: one shift 09:00-18:00, window 60, flex 0.
    exec(R"(INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) VALUES(101,'2027-01-04',)"
         R"('{"day_type":"auto","shifts":[{"name":"日","segments":[{"start":540,"end":1080}],"window":60}],"note":""}',)"
         R"('r',1);)");
  }
  // Values go in unchecked and unescaped, so a case can pass a bad kind or time. The work date
  // stays 2027-01-04 while the punch date may differ.
  static std::string form(std::string_view kind, std::string_view time, std::string_view date = "2027-01-04") {
    return fmt::format("user_no=1&work_date=2027-01-04&punch_date={}&punch_time={}&kind={}&reason=忘記打卡", date,
                       time, kind);
  }
  // Member initialisers run before SetUp, so the account for user 1 is made before person 1 is
  // added.
  SignedClient employee_ = account("emp1", {}, 1);
  SignedClient clerk_ = account("clerk", {"attendance"});
};

// The shift runs from minute 540 to 1080 with a window of 60, so punches fit from 480 (08:00) to
// 1140 (19:00). 07:59 and 19:01 miss by one minute, while 08:00 and 19:00 pass.
TEST_F(CorrectionRoutes, ThePunchMustFitTheShiftWindow) {
  const struct {
    std::string form, msg;
  } cases[] = {
      {form("in", "07:59"), "補登時間不在該日班次或加班的允許打卡範圍內"},
      {form("out", "19:01"), "補登時間不在該日班次或加班的允許打卡範圍內"},
      {form("in", "8:00", "2027-01-06"), "補登日期只能是出勤日當天或隔日"},
      {form("in", "08:00:00"), "時間格式請使用 HH:MM"},
      {form("up", "08:00"), "請選擇上班卡或下班卡"},
      {"user_no=2&work_date=2027-01-04&punch_time=08:00&kind=in&reason=忘記打卡", "只能為本人提交補登申請"},
      {form("in", "08:00") + "&reason=ab", "補登原因請填 3 至 300 個字"},
      {form("in", "08:00"), "補登申請已送出，等待管理者覆核"},
      {form("in", "08:30"), "這個出勤日已有待覆核或已核准的上班卡補登"},
      {form("out", "19:00"), "補登申請已送出，等待管理者覆核"},
  };
  // The order matters, because the cases share one table: 08:30 is refused as a second clock-in
  // since 08:00 was accepted just before it. The case with two reason fields expects the later,
  // too short one to count.
  for (const auto& c : cases) EXPECT_EQ(send(employee_, "/api/attendance/correction/create", c.form)["msg"], c.msg) << c.form;
  EXPECT_EQ(one("SELECT group_concat(punch_kind||punch_time,' ') FROM attendance_corrections"), "in08:00 out19:00");
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='attendance_correction_create' ORDER BY id LIMIT 1"),
            "id=1;user=1;date=2027-01-04");

  // An overtime request until 20:00 widens the day to 21:00.
  exec("DELETE FROM attendance_corrections;"
       "INSERT INTO attendance_overtime_requests(user_no,person_id,work_date,start_time,end_time,reason,requested_by) "
       "VALUES(1,101,'2027-01-04','18:00','20:00','趕工',1);");
  // The earlier corrections were deleted so that the stored 19:00 clock-out cannot cause a
  // duplicate refusal here. The overtime ends at 20:00 and the same 60 minutes are added, so 21:01
  // is out and 21:00 is in.
  EXPECT_EQ(send(employee_, "/api/attendance/correction/create", form("out", "21:01"))["msg"],
            "補登時間不在該日班次或加班的允許打卡範圍內");
  EXPECT_EQ(send(employee_, "/api/attendance/correction/create", form("out", "21:00"))["ok"], true);
}

// Either thread may win, so the test counts successes instead of naming the winner. Both writers
// use their own array element and are joined before the answers are read.
TEST_F(CorrectionRoutes, FiledTwiceAtOnceGivesOneRow) {
  nlohmann::json answers[2];
  std::thread a([&] { answers[0] = body(employee_.post("/api/attendance/correction/create", form("in", "08:10"))); });
  std::thread b([&] { answers[1] = body(employee_.post("/api/attendance/correction/create", form("in", "08:10"))); });
  a.join();
  b.join();
  EXPECT_EQ((answers[0]["ok"] == true) + (answers[1]["ok"] == true), 1) << answers[0].dump() << answers[1].dump();
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_corrections"), "1");
}

TEST_F(CorrectionRoutes, AnApprovalWritesNoPunchAndTheDayReadsItOnce) {
  const int id = send(employee_, "/api/attendance/correction/create", form("in", "08:55"))["id"];
  // Two characters are one short for a rejection note. The refusal must leave the request pending,
  // or the approval that follows would fail.
  EXPECT_EQ(send(clerk_, "/api/attendance/correction/review", fmt::format("id={}&decision=rejected&note=ab", id))["msg"],
            "退回申請請填寫至少 3 個字的原因");
  EXPECT_EQ(send(clerk_, "/api/attendance/correction/review", fmt::format("id={}&decision=approved", id))["msg"],
            "補登已核准，已納入出勤核對");
  EXPECT_EQ(one("SELECT COUNT(*) FROM punches"), "0");
  EXPECT_EQ(one(fmt::format("SELECT status FROM attendance_corrections WHERE id={}", id)), "approved");

  // A second connection to the server's own file; it is dereferenced below, hence the ASSERT.
  auto conn = db::open_database(server_.database_path());
  ASSERT_TRUE(conn);
  auto ctx = attendance_workbench::new_eval_context(*conn, *parse_ymd("2027-01-01"), *parse_ymd("2027-01-31"));
  auto punches = attendance::load_punches_for_evaluation(ctx, 1, "2027-01-04");
  ASSERT_TRUE(punches) << punches.error().message;
  ASSERT_EQ(punches->size(), 1u);
  // The key carries the correction's id, which ties the loaded punch to the request, as the
  // punches table is empty.
  EXPECT_EQ((*punches)[0].key, fmt::format("correction:{}", id));
  // 08:55 is 8 * 60 + 55 = 535 minutes after midnight.
  EXPECT_EQ((*punches)[0].minute, 535);
  // Filing the same time again after approval gets its own message, unlike the 08:30 case above,
  // where a different time met an existing clock-in.
  EXPECT_EQ(send(employee_, "/api/attendance/correction/create", form("in", "08:55"))["msg"],
            "這筆補登已核准，不能重複申請");
}

}  // namespace
}  // namespace veko::test
