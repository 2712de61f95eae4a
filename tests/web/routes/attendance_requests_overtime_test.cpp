// Overtime routes over the real router: the import routes are staff-only, the
// batch list tells which batches may still be revoked, and a revoke takes a
// whole batch back once.
#include <gtest/gtest.h>

#include "db/open.h"
#include "web/routes/attendance.h"
#include "web/routes/request_routes_fixture.h"

namespace veko::test {
namespace {

class OvertimeRoutes : public RequestRoutes {
 protected:
  void SetUp() override { person(1); }
  // Approved imported rows of `batch` on the given dates.
  void imported(const std::string& batch, std::initializer_list<const char*> dates) {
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
  auto conn = db::open_database(server_.database_path());
  ASSERT_TRUE(conn);
  web::Headers headers;
  auth::Session session;
  session.permissions = {"system"};
  db::FeatureModules modules;
  for (const auto& [method, path] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"GET", "/api/attendance/overtime/import/batches"},
           {"POST", "/api/attendance/overtime/import/revoke"}}) {
    const web::ApiRequest r{server_.database_path(), method, path, "", path, "batch=x", "batch=x", headers, *conn,
                            session, modules, false, std::nullopt};
    auto answer = web::attendance_api(r);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, "403 Forbidden") << path;
    EXPECT_EQ(answer->body, R"({"ok":false,"msg":"只有考勤人員可以匯入加班"})") << path;
  }
  EXPECT_EQ(account("sys", {"system"}).get("/api/attendance/overtime/import/batches").status, "403 Forbidden");
}

TEST_F(OvertimeRoutes, BatchListAndRevoke) {
  imported("OT20270104090000", {"2026-12-30", "2027-01-04"});
  imported("OT20270105090000", {"2027-01-05"});
  exec("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) VALUES('2026-12',1,'closed','{}','x',1);");
  auto j = get(clerk_, "/api/attendance/overtime/import/batches");
  ASSERT_EQ(j["batches"].size(), 2u) << j.dump();
  EXPECT_EQ(j["batches"][0]["batch"], "OT20270105090000");
  EXPECT_EQ(j["batches"][0]["lock"], nullptr);
  EXPECT_EQ(j["batches"][0]["revocable"], true);
  EXPECT_EQ(j["batches"][0]["by"], "clerk");
  EXPECT_EQ(j["batches"][1]["lock"], "2026-12 已月結");
  EXPECT_EQ(j["batches"][1]["from"], "2026-12-30");
  EXPECT_EQ(j["batches"][1]["count"], 2);

  EXPECT_EQ(send(clerk_, "/api/attendance/overtime/import/revoke", "batch=OT20270104090000")["msg"],
            "2026-12 已月結，這批不能整批撤銷；請先重開該月");
  EXPECT_EQ(send(clerk_, "/api/attendance/overtime/import/revoke", "batch=%20")["msg"], "批號無效");
  j = send(clerk_, "/api/attendance/overtime/import/revoke", "batch=OT20270105090000");
  EXPECT_EQ(j["msg"], "已整批撤銷 1 筆（批號 OT20270105090000）");
  EXPECT_EQ(j["count"], 1);
  EXPECT_EQ(one("SELECT status||' '||review_note FROM attendance_overtime_requests WHERE import_batch="
                "'OT20270105090000'"),
            "rejected 整批撤銷匯入（批號 OT20270105090000）");
  EXPECT_EQ(send(clerk_, "/api/attendance/overtime/import/revoke", "batch=OT20270105090000")["msg"],
            "找不到可撤銷的匯入批號，請重新整理");
  j = get(clerk_, "/api/attendance/overtime/import/batches");
  EXPECT_EQ(j["batches"][0]["lock"], "已撤銷");
  EXPECT_EQ(j["batches"][0]["revocable"], false);
}

}  // namespace
}  // namespace veko::test
