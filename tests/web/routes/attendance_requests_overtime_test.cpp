// Overtime routes over the real router: the import routes are staff-only, the
// batch list tells which batches may still be revoked, and a revoke takes a
// whole batch back once.
#include <gtest/gtest.h>

#include "attendance_groups/record.h"
#include "db/open.h"
#include "web/routes/attendance.h"
#include "web/routes/request_routes_fixture.h"

namespace veko::test {
namespace {

// Seeds person 1 with employee number E001, which the import lines refer to, and switches
// self-service overtime on so the employee account can file. Tests either go through the create
// route with file() or put rows straight into the table with imported().
class OvertimeRoutes : public RequestRoutes {
 protected:
  void SetUp() override {
    person(1);
    exec("UPDATE users SET emp_id='E001' WHERE user_no=1;"
         "INSERT INTO app_settings(key,value) VALUES('self_service_overtime','1');");
  }
  // The default group with a monthly cap.
  void cap(std::int64_t minutes, const std::string& action) {
    attendance_groups::AttendanceGroup g;
    g.id = 1;
    g.name = "全體";
    g.scope_mode = "all";
    g.is_default = true;
    g.ot_cap_mode = "monthly";
    g.ot_cap_minutes = minutes;
    g.ot_cap_action = action;
    // Writes the group through its own connection to the server's database file. The effective
    // date of 2000-01-01 puts the cap in force before the 2027 dates used in the tests.
    auto c = db::open_database(server_.database_path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES('2000-01-01',?1)",
                           attendance_groups::attendance_group_to_json({g})));
  }
  // Returns the answer as it is, refusal or success, so callers must check "ok" themselves.
  nlohmann::json file(const std::string& date, const std::string& start, const std::string& end) {
    return send(employee_, "/api/attendance/overtime/create",
                fmt::format("user_no=1&work_date={}&start_time={}&end_time={}&reason=月底結帳", date, start, end));
  }
  // Approved imported rows of `batch` on the given dates.
  void imported(const std::string& batch, std::initializer_list<const char*> dates) {
    // Rows go in already approved and with the clerk as requester, which is the name the batch
    // list later shows under "by".
    for (const char* d : dates)
      exec(fmt::format("INSERT INTO attendance_overtime_requests(user_no,person_id,work_date,start_time,end_time,"
                       "reason,requested_by,status,import_batch) VALUES(1,101,'{}','18:00','20:00','匯入',{},"
                       "'approved','{}');",
                       d, id_of("clerk"), batch));
  }
  SignedClient employee_ = account("emp1", {}, 1);
  SignedClient clerk_ = account("clerk", {"attendance"});
};

// The router admits only attendance staff to these paths; the arms refuse
// everyone else themselves as well.
TEST_F(OvertimeRoutes, ImportRoutesAreForAttendanceStaff) {
  // Calls the dispatcher directly, past the router, with a session that holds only the system
  // permission. That way the 403 has to come from the arm itself.
  auto conn = db::open_database(server_.database_path());
  ASSERT_TRUE(conn);
  web::Headers headers;
  auth::Session session;
  session.permissions = {"system"};
  db::FeatureModules modules;
  for (const auto& [method, path] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"GET", "/api/attendance/overtime/import/batches"},
           {"POST", "/api/attendance/overtime/import/revoke"},
           {"POST", "/api/attendance/overtime/import/preview"},
           {"POST", "/api/attendance/overtime/import/apply"}}) {
    const web::ApiRequest r{server_.database_path(), method, path, "", path, "batch=x", "batch=x", headers, *conn,
                            session, modules, false, std::nullopt};
    auto answer = web::attendance_api(r);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, "403 Forbidden") << path;
    EXPECT_EQ(answer->body, R"({"ok":false,"msg":"只有考勤人員可以匯入加班"})") << path;
  }
  // The same permission over the real router, where the request is refused as well.
  EXPECT_EQ(account("sys", {"system"}).get("/api/attendance/overtime/import/batches").status, "403 Forbidden");
}

TEST_F(OvertimeRoutes, BatchListAndRevoke) {
  // This batch straddles two months on purpose: closing 2026-12 has to lock all of it, although
  // its second row lies in the open January.
  imported("OT20270104090000", {"2026-12-30", "2027-01-04"});
  imported("OT20270105090000", {"2027-01-05"});
  exec("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) VALUES('2026-12',1,'closed','{}','x',1);");
  auto j = get(clerk_, "/api/attendance/overtime/import/batches");
  ASSERT_EQ(j["batches"].size(), 2u) << j.dump();
  // The newer batch comes first, so index 0 is the January one and index 1 the locked one.
  EXPECT_EQ(j["batches"][0]["batch"], "OT20270105090000");
  EXPECT_EQ(j["batches"][0]["lock"], nullptr);
  EXPECT_EQ(j["batches"][0]["revocable"], true);
  EXPECT_EQ(j["batches"][0]["by"], "clerk");
  EXPECT_EQ(j["batches"][1]["lock"], "2026-12 已月結");
  EXPECT_EQ(j["batches"][1]["from"], "2026-12-30");
  EXPECT_EQ(j["batches"][1]["count"], 2);

  // One row in a closed month blocks the whole batch; the January row is not revoked on its own.
  EXPECT_EQ(send(clerk_, "/api/attendance/overtime/import/revoke", "batch=OT20270104090000")["msg"],
            "2026-12 已月結，這批不能整批撤銷；請先重開該月");
  // A batch number that is blank after decoding gets its own message, different from the one for a
  // batch that is not found.
  EXPECT_EQ(send(clerk_, "/api/attendance/overtime/import/revoke", "batch=%20")["msg"], "批號無效");
  j = send(clerk_, "/api/attendance/overtime/import/revoke", "batch=OT20270105090000");
  EXPECT_EQ(j["msg"], "已整批撤銷 1 筆（批號 OT20270105090000）");
  EXPECT_EQ(j["count"], 1);
  // Revoking keeps the row and turns it to rejected with a note naming the batch, so the record of
  // the import survives.
  EXPECT_EQ(one("SELECT status||' '||review_note FROM attendance_overtime_requests WHERE import_batch="
                "'OT20270105090000'"),
            "rejected 整批撤銷匯入（批號 OT20270105090000）");
  // The first revoke left no approved row in this batch, so a second one finds nothing to take
  // back and changes nothing.
  EXPECT_EQ(send(clerk_, "/api/attendance/overtime/import/revoke", "batch=OT20270105090000")["msg"],
            "找不到可撤銷的匯入批號，請重新整理");
  j = get(clerk_, "/api/attendance/overtime/import/batches");
  // A revoked batch stays in the list, now with a lock text and no longer revocable.
  EXPECT_EQ(j["batches"][0]["lock"], "已撤銷");
  EXPECT_EQ(j["batches"][0]["revocable"], false);
}

TEST_F(OvertimeRoutes, ABlockCapRefusesAMinuteOverAndTakesTheLimit) {
  cap(46 * 60, "block");
  // 45 hours already approved in January.
  for (int day = 1; day <= 4; ++day)
    exec(fmt::format("INSERT INTO attendance_overtime_requests(user_no,person_id,work_date,start_time,end_time,reason,"
                     "requested_by,status) VALUES(1,101,'2027-01-{:02}','08:00','18:00','既有',1,'approved');",
                     day));
  // The loop gives four days of ten hours, 2400 minutes, and this row adds 300. With 2700 of 2760
  // minutes used, exactly 60 are left.
  exec("INSERT INTO attendance_overtime_requests(user_no,person_id,work_date,start_time,end_time,reason,requested_by,"
       "status) VALUES(1,101,'2027-01-05','08:00','13:00','既有',1,'approved');");
  // 61 minutes would make 2761, one over the cap.
  auto j = file("2027-01-20", "18:00", "19:01");
  EXPECT_EQ(j["ok"], false);
  EXPECT_TRUE(j["msg"].get<std::string>().starts_with("超過加班上限：本月加班已 46")) << j.dump();
  // 60 minutes lands exactly on 2760, so the limit itself is allowed. The figures in the answer
  // already include the request just filed.
  j = file("2027-01-20", "18:00", "19:00");
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["ot_cap"]["limit_minutes"], 46 * 60);
  EXPECT_EQ(j["ot_cap"]["used_minutes"], 46 * 60);
  EXPECT_EQ(j["month_hours"], 46.0);
  // Exactly one pending row shows that the refused filing stored nothing.
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_overtime_requests WHERE status='pending'"), "1");
  // The pending hour counts against the cap too, so nothing is left for the next day. The six
  // bytes compared are two characters of three UTF-8 bytes each.
  EXPECT_EQ(file("2027-01-21", "18:00", "19:00")["msg"].get<std::string>().substr(0, 6), "超過");
  // Times and reason are left out, yet the answer is about whose request it is, so that check
  // comes before the field checks.
  EXPECT_EQ(send(employee_, "/api/attendance/overtime/create", "user_no=2&work_date=2027-01-21")["msg"],
            "只能為本人提交加班申請");
}

TEST_F(OvertimeRoutes, AnImportWithOneBadLineWritesNothing) {
  // Two lines split by an encoded newline. The second, 19:00 to 21:00, overlaps the first, 18:00
  // to 20:00, and since the table is empty the clash can only be found against the earlier line of
  // the same upload.
  const std::string bad = "csv=E001,2027-01-04,18:00,20:00,月底結帳%0AE001,2027-01-04,19:00,21:00,月底結帳%0A";
  auto j = send(clerk_, "/api/attendance/overtime/import/preview", bad);
  EXPECT_EQ(j["ok_count"], 1);
  EXPECT_EQ(j["error_count"], 1);
  j = send(clerk_, "/api/attendance/overtime/import/apply", bad);
  EXPECT_EQ(j["msg"], "有 1 列未通過檢查，整批沒有寫入（第 2 列：這個出勤日或相鄰出勤日已有加班時段重疊）");
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_overtime_requests"), "0");
  const std::string good = "csv=E001,2027-01-04,18:00,20:00,月底結帳%0A";
  j = send(clerk_, "/api/attendance/overtime/import/apply", good);
  // The batch number carries the import time to the second, so this exact comparison depends on
  // the test clock standing at 2027-01-01 08:00:00.
  EXPECT_EQ(j.dump(), R"({"batch":"OT20270101080000","count":1,"msg":"已匯入 1 筆核准加班（批號 OT20270101080000）","ok":true})");
  j = send(clerk_, "/api/attendance/overtime/import/apply", "csv=E001,2027-01-05,18:00,20:00,月底結帳%0A");
  // A second import within the same second would get the same number, so it takes the suffix -2 to
  // keep the two batches apart.
  EXPECT_EQ(j["batch"], "OT20270101080000-2");
  EXPECT_EQ(get(clerk_, "/api/attendance/overtime?from=2027-01-01&to=2027-01-31")["rows"].size(), 2u);
  // A custom range needs both ends; a lone start date is refused, not read as open-ended.
  EXPECT_EQ(get(clerk_, "/api/attendance/overtime?from=2027-01-01")["msg"], "自訂區間請同時填寫起訖日期");
}

}  // namespace
}  // namespace veko::test
