// Day and month views, the month close and its exceptions, over the real local
// router with the clock at 2027-01-01 08:00 local time (December 2026 is over).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http/route_fixture.h"

namespace veko::test {
namespace {

using Json = nlohmann::json;
// workday() splices this text into a single-quoted SQL literal, so it must contain no apostrophe.
const std::string kDay = R"({"day_type":"work","shifts":[{"name":"日","segments":[{"start":540,"end":1080}]}]})";

class AttendanceViews : public RouteTest {
 protected:
  // Groups and their history are emptied together before each test body adds its own people and
  // shifts.
  void SetUp() override { exec("DELETE FROM attendance_groups; DELETE FROM attendance_group_history;"); }
  // The identity id is the user number plus 1000, so person 1 gets id 1001. Keeping the two
  // numbers apart means a query that mixes them up finds no row instead of passing by luck.
  void person(int u, const std::string& name) {
    exec(fmt::format("INSERT INTO users(user_no,name) VALUES({0},'{1}');"
                     "INSERT INTO person_identity(id,user_no) VALUES({2},{0})",
                     u, name, u + 1000));
  }
  // Published shifts hang on the identity id, so the offset must match the one in person().
  void workday(int u, const char* date) {
    exec(fmt::format("INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) "
                     "VALUES({},'{}','{}','r',1)",
                     u + 1000, date, kDay));
  }
  // Punches hang on the user number and need no matching person; the manager test relies on that
  // for its orphan punch.
  void punch(int u, const char* date, const char* time) {
    exec(fmt::format("INSERT INTO punches(user_no,date,time,source) VALUES({},'{}','{}','device')", u, date, time));
  }
  // The id comes back as text, ready to be spliced into further SQL. Call it after sign_in_account
  // has created the account.
  std::string account_id(const std::string& name) {
    return one(fmt::format("SELECT id FROM auth_accounts WHERE username='{}'", name));
  }
  // Two days with a clock-in only and one without any punch.
  void three_open_exceptions() {
    // The close tests count on these exact days: two missing punches plus one absence make the 3
    // in their messages and in open_count. Changing a day here changes those expectations.
    person(1, "甲");
    for (const char* d : {"2026-12-01", "2026-12-02", "2026-12-03"}) workday(1, d);
    punch(1, "2026-12-01", "08:55");
    punch(1, "2026-12-02", "08:50");
  }
};

TEST_F(AttendanceViews, MatrixPagesTheMonthsPeopleWithEveryDate) {
  std::string sql;
  // All 150 inserts go through one exec call. The padded names, P001 to P150, sort in the same
  // order as the numbers.
  for (int u = 1; u <= 150; ++u) sql += fmt::format("INSERT INTO users(user_no,name) VALUES({0},'P{0:03}');", u);
  exec(sql);
  Json m = get(admin_, "/api/attendance/month-matrix?month=2026-12&page=2");
  EXPECT_EQ(m["total"], 150);
  ASSERT_EQ(m["people"].size(), 50u);
  // Page 2 starts at 101, so a page holds 100 people and the remaining 50 end at 150.
  EXPECT_EQ(m["people"][0]["user_no"], 101);
  EXPECT_EQ(m["people"][49]["user_no"], 150);
  // December has 31 days, and each must be listed even though nobody here has a shift or a punch.
  for (const Json& p : m["people"]) EXPECT_EQ(p["days"].size(), 31u) << p["user_no"];
  // The month needs its leading zero: 2026-1 is refused, not read as January.
  EXPECT_EQ(get(admin_, "/api/attendance/month-matrix?month=2026-1")["msg"], "月份格式無效，請使用 YYYY-MM");
}

TEST_F(AttendanceViews, ManagerMonthShowsOnlyTheTeamAndSelfNeedsALinkedPerson) {
  person(1, "組員");
  person(2, "外人");
  punch(1, "2026-12-03", "09:00");
  punch(2, "2026-12-03", "09:00");
  punch(3, "2026-12-03", "09:00");  // no such person
  SignedClient lead = sign_in_account(server_, "lead", {"attendance"});
  // This row puts person 1 in the lead's team. It does not link the lead to a person, which is why
  // the self routes below still refuse.
  exec(fmt::format("INSERT INTO approval_people(account_id,user_no,mode) VALUES({},1,'include')",
                   account_id("lead")));
  Json all = get(lead, "/api/attendance/month?month=2026-12");
  // Users 1 and 2 make the total; the punch of number 3 belongs to no user and is counted as an
  // orphan instead.
  EXPECT_EQ(all["total"], 2);
  EXPECT_EQ(all["summary"]["orphan_punches"], 1);
  Json team = get(lead, "/api/attendance/manager/month?month=2026-12");
  ASSERT_EQ(team["rows"].size(), 1u);
  EXPECT_EQ(team["rows"][0]["user_no"], 1);
  // The orphan punch still exists, but the team view reports none of it.
  EXPECT_EQ(team["summary"]["orphan_punches"], 0);
  for (const char* path : {"/api/attendance/self", "/api/attendance/self/month?month=2026-12",
                           "/api/attendance/self/exceptions?month=2026-12"})
    EXPECT_EQ(get(lead, path)["msg"], "此帳號尚未綁定員工") << path;
  exec(fmt::format("INSERT INTO auth_account_people(account_id,user_no) VALUES({},1)", account_id("lead")));
  Json own = get(lead, "/api/attendance/self?date=2026-12-03");
  ASSERT_EQ(own["rows"].size(), 1u);
  // No shift was published for this day, so the single punch is shown as a punch without a
  // schedule.
  EXPECT_EQ(own["rows"][0]["status"], "未排班有打卡");
  // This route answers with a bare array, not an object with ok and msg. Each number has one punch
  // at most, so there is no in and out pair to give hours.
  Json recent = Json::parse(lead.get("/api/attendance").body);
  ASSERT_TRUE(recent.is_array());
  EXPECT_EQ(recent[0]["hours"], 0.0);
}

TEST_F(AttendanceViews, CloseNeedsAcknowledgementOfOpenExceptions) {
  three_open_exceptions();
  // The flag must be "1"; "true" does not count as an acknowledgement, so the close is refused.
  Json refused = post("/api/attendance/period-close", "month=2026-12&acknowledged=true");
  EXPECT_EQ(refused["msg"],
            "本月還有 3 筆未處理異常（缺卡 2、曠職 1）；請處理、確認免處理，或勾選「我已知悉」後再月結");
  Json doc = get(admin_, "/api/attendance/month-exceptions?month=2026-12");
  EXPECT_EQ(doc["counts"]["missing"], 2);
  EXPECT_EQ(doc["counts"]["absent"], 1);

  Json closed = post("/api/attendance/period-close", "month=2026-12&acknowledged=1");
  ASSERT_TRUE(closed["ok"].get<bool>()) << closed.dump();
  EXPECT_EQ(closed["msg"], "2026-12 月結完成；快照已鎖定並保存規則與出勤明細。");
  const std::string id = std::to_string(closed["id"].get<std::int64_t>());
  // The close stores how many exceptions were open at that moment, and the history below reports
  // the same 3.
  EXPECT_EQ(one("SELECT open_count FROM attendance_close_exceptions WHERE close_id=" + id), "3");
  Json history = get(admin_, "/api/attendance/period-close?month=2026-12");
  EXPECT_EQ(history["closed"], true);
  ASSERT_EQ(history["history"].size(), 1u);
  EXPECT_EQ(history["history"][0]["open_exceptions"], 3);

  RawResponse snapshot = admin_.get("/api/attendance/period-close/snapshot?id=" + id);
  // The route must return the stored text byte for byte, not a re-serialized copy.
  EXPECT_EQ(snapshot.body, one("SELECT snapshot_json FROM attendance_period_closes WHERE id=" + id));
  // The replacement has the same length and leaves the JSON well formed, so the integrity check
  // has to notice changed content, not broken syntax.
  exec("UPDATE attendance_period_closes SET snapshot_json=replace(snapshot_json,'2026-12','2026-11') WHERE id=" + id);
  EXPECT_EQ(get(admin_, "/api/attendance/period-close/snapshot?id=" + id)["msg"],
            "月結快照完整性驗證失敗，請保留資料並聯絡管理者");
  EXPECT_EQ(get(admin_, "/api/attendance/period-close/snapshot")["msg"], "找不到月結快照");
}

TEST_F(AttendanceViews, AWaitingCorrectionBlocksEvenWhenAcknowledged) {
  three_open_exceptions();
  // The row names no status and relies on the column default to count as waiting.
  exec("INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,reason,created_by) "
       "VALUES(1,'2026-12-01','2026-12-01','18:00','out','忘了打卡',1)");
  // The same three exceptions pass with acknowledged=1 in the test above, so the refusal comes
  // from the waiting correction alone.
  EXPECT_EQ(post("/api/attendance/period-close", "month=2026-12&acknowledged=1")["msg"],
            "本月還有 1 筆待覆核申請或待確認班別；請先處理再月結");
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_period_closes"), "0");
}

TEST_F(AttendanceViews, AcknowledgeThenReopenUnderItsRules) {
  three_open_exceptions();
  Json doc = get(admin_, "/api/attendance/month-exceptions?month=2026-12");
  // Date, kind and fingerprint are taken from the server's own list, because the acknowledgement
  // must match the day as it stands now.
  const Json item = doc["items"][0];
  const std::string ack = fmt::format("user_no=1&date={}&kind={}&fingerprint={}", item["date"].get<std::string>(),
                                      item["kind"].get<std::string>(), item["fingerprint"].get<std::string>());
  // "+x+" decodes to an x between two spaces: three characters as sent, but one after trimming,
  // below the minimum of 2.
  EXPECT_EQ(post("/api/attendance/exception/ack", ack + "&reason=+x+")["msg"], "確認免處理的原因要填 2 至 300 個字");
  // No person, date or fingerprint is sent, so the kind must be judged before those are looked at.
  EXPECT_EQ(post("/api/attendance/exception/ack", "kind=pending&reason=ok")["msg"],
            "待覆核的申請要先核准或退回，不能確認免處理");
  EXPECT_EQ(post("/api/attendance/exception/ack", "kind=odd&reason=ok")["msg"], "異常種類無效");
  // The fingerprint is the last field in ack, so the added 0 alters it and nothing else, as if the
  // day had changed since the list was read.
  EXPECT_EQ(post("/api/attendance/exception/ack", ack + "0&reason=出差")["msg"],
            "這天的打卡或申請已有變動，請重新整理後再確認");
  Json acked = post("/api/attendance/exception/ack", ack + "&reason=出差");
  EXPECT_EQ(acked["msg"], "已確認免處理；之後這天打卡或申請有變動，會重新列為待處理。");
  EXPECT_EQ(get(admin_, "/api/attendance/month-exceptions?month=2026-12")["acked"], 1);

  Json closed = post("/api/attendance/period-close", "month=2026-12&acknowledged=1");
  ASSERT_TRUE(closed["ok"].get<bool>()) << closed.dump();
  const std::string id = std::to_string(closed["id"].get<std::int64_t>());
  // Three exceptions less the acknowledged one leave 2 open.
  EXPECT_EQ(one("SELECT open_count FROM attendance_close_exceptions WHERE close_id=" + id), "2");
  // This account holds the attendance permission, which is not enough to reopen a month.
  SignedClient staff = sign_in_account(server_, "staff", {"attendance"});
  auto denied = Json::parse(staff.post("/api/attendance/period-close/reopen", "id=" + id + "&reason=更正打卡").body);
  EXPECT_EQ(denied["msg"], "只有系統管理者可以重開已結算月份");
  // An approved payroll run for the same month blocks even the administrator.
  exec("INSERT INTO payroll_runs(month,version,status,snapshot_json,snapshot_sha256,created_by) "
       "VALUES('2026-12',1,'approved','{}','x',1)");
  EXPECT_EQ(post("/api/attendance/period-close/reopen", "id=" + id + "&reason=更正打卡")["msg"],
            "2026-12 薪資已定稿鎖定；請先重開該月薪資再重開考勤月結");
  exec("UPDATE payroll_runs SET status='reopened'");
  // The one character takes three bytes in UTF-8, so the minimum of 3 must be counted in
  // characters for this to be refused.
  EXPECT_EQ(post("/api/attendance/period-close/reopen", "id=" + id + "&reason=短")["msg"], "重開原因需填 3 至 300 個字");
  EXPECT_EQ(post("/api/attendance/period-close/reopen", "id=" + id + "&reason=更正打卡")["ok"], true);
  // The same id a second time is refused: a close can be reopened once.
  EXPECT_EQ(post("/api/attendance/period-close/reopen", "id=" + id + "&reason=更正打卡")["msg"],
            "找不到有效月結，或此版本已重開");
  Json history = get(admin_, "/api/attendance/period-close?month=2026-12");
  // Reopening keeps the history row and adds the reason to it; just the closed flag goes back.
  EXPECT_EQ(history["closed"], false);
  EXPECT_EQ(history["history"][0]["reopen_reason"], "更正打卡");
}

}  // namespace
}  // namespace veko::test
