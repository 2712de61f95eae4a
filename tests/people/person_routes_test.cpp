// The person save and delete routes through the real local router on a
// loopback listener, with controllers simulated on 127.0.0.x.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "db/open.h"
#include "event/apply_jobs.h"
#include "event/apply_runner.h"
#include "support/fake_clock.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "support/simulator/controller_sim.h"
#include "people/people_db.h"

namespace veko {
namespace {

using nlohmann::json;

// The variable belongs to the whole process, so the destructor unsets it and later tests do not
// inherit the setting.
struct LoopbackDevices {
  LoopbackDevices() { ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1); }
  ~LoopbackDevices() { ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES"); }
};

class PersonRoutes : public ::testing::Test {
 protected:
  // Member order matters: members are built from top to bottom and destroyed in reverse. The
  // variable is set before the server is built and stays set until it is gone, the fake clock
  // exists before ScopedClock takes it, and admin_ signs in through server_, so it comes last.
  LoopbackDevices loopback_;
  test::FakeClock fake_;
  ScopedClock scoped_{fake_};
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);

  // Group 7 is the group_id that form() sends. Without this row the saves would be refused for a
  // group that does not exist, as the group_id=99 case shows.
  void SetUp() override {
    exec("INSERT INTO roveva_groups(id,name,builtin) VALUES(7,'全部門','all')");
  }

  db::Connection db() { return test::open_server_db(server_.database_path()); }
  void exec(const std::string& sql) { test::exec_server_sql(server_.database_path(), sql); }
  std::string one(const std::string& sql) { return test::server_value(server_.database_path(), sql); }
  // Refusals on these routes also answer 200 OK, with ok false and a msg in the body, so the
  // status check holds for both outcomes.
  json post(std::string_view path, std::string_view form) {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A valid person form; `extra` is appended and overrides nothing already there.
  static std::string form(std::string_view extra, std::string_view user_no = "") {
    std::string f = "name=王小明&roveva_mode=1&zone=0&group_id=7&card_fp_omit=1&fp_card_omit=1";
    if (!user_no.empty()) f += fmt::format("&user_no={}", user_no);
    if (!extra.empty()) f += fmt::format("&{}", extra);
    return f;
  }
  json save(std::string_view extra, std::string_view user_no = "") {
    return post("/api/user/save", form(extra, user_no));
  }
  std::string add_controller(const sim::ControllerSim& s, std::string_view model) {
    // The simulator reports one host:port string but the route takes two fields, so it is cut at
    // the first colon. The caller starts the simulator first.
    const std::string host = s.address().substr(0, s.address().find(':'));
    const std::string port = s.address().substr(s.address().find(':') + 1);
    json r = post("/api/device/save", fmt::format("host={}&port={}&node=1&name=門{}&model={}", host,
                                                  port, model, model));
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return r.value("key", "");
  }
};

TEST_F(PersonRoutes, SaveRefusalsAnswerTheirTextsAndStoreNothing) {
  // Person 3 holds the card, PIN and employee number that later cases try to take, so the
  // duplicate checks have something to collide with.
  ASSERT_EQ(save("card=1:00001&pin_action=set&pin=0982&emp_id=E1", "3").value("ok", false), true);
  // Zone 9 lies inside 0~63 and so passes the range check; only its entry in timezone_retired
  // makes the zone=9 case fail.
  exec("INSERT INTO timezone_retired(idx) VALUES(9)");
  struct Case {
    std::string form, msg;
  } cases[] = {
      {"roveva_mode=1&zone=0&group_id=7", "姓名必填"},
      {form("employment_status="), "任職狀態無效"},
      {form("employment_status=gone"), "任職狀態無效"},
      {form("employment_status=leave_pending"), "待離職或已離職人員必須設定離職生效日"},
      {form("employment_end=2030-01-31"), "在職人員不可保留離職生效日"},
      {form("employment_status=inactive&employment_end=2030-02-30"),
       "離職生效日格式須為 YYYY-MM-DD"},
      {form("employment_start=2030-1-5"), "到職生效日格式須為 YYYY-MM-DD"},
      {form("employment_status=inactive&employment_end=2030-01-01&employment_start=2030-02-01"),
       "到職日不可晚於離職日"},
      {form("person_kind=guest"), "人員身分無效"},
      {form("", "0"), "用戶位置須為 1~65535"},
      {form("", "65536"), "用戶位置須為 1~65535"},
      {form("", "5001"),
       "用戶位置只能 1～5000（卡機人數上限，可在「系統設定 → 使用情境與功能」調整）；未儲存"},
      {form("create_only=1"), "請指定要建立人員的用戶位置"},
      {form("create_only=1", "3"), "位置 3 已有人員，請重新核對"},
      {form("emp_id=E1"), "工號已被其他人員使用，請確認後再儲存"},
      {"name=x&zone=0&group_id=7", "請選擇通行狀態"},
      {"name=x&roveva_mode=4&zone=0&group_id=7", "請選擇通行狀態"},
      {"name=x&roveva_mode=1&zone=64&group_id=7", "時段須為 0~63"},
      {form("zone2=64"), "WG 時段2 須為 0~63"},
      {"name=x&roveva_mode=1&zone=0&group_id=abc", "請選擇門組"},
      {"name=x&roveva_mode=1&zone=0&group_id=99", "門組不存在"},
      {form("pwd_change=1"), "開門密碼僅由管理者設定，不允許啟用卡機自行改密碼"},
      {form("expire_until=2031-02-30"), "指定期限日格式須為 YYYY-MM-DD"},
      // The year is kept modulo 100: 1999 would read back as 2099.
      {form("expire_until=1999-12-31"), "指定期限日格式須為 YYYY-MM-DD"},
      {form("expire_until=2100-01-01"), "指定期限日格式須為 YYYY-MM-DD"},
      {form("card=1:00001"), "卡號已屬於 #3 王小明，未儲存"},
      {form("pin_action=set&pin=1234"), "0000、1234、4321 不能當開門密碼，請換一組；未儲存"},
      {form("pin_action=set&pin=12a4"), "密碼須為 4 碼數字，未儲存"},
      {form("pin_action=set&pin=123"), "密碼須為 4 碼數字，未儲存"},
      {form("pin_action=legacy&pin=65536"), "密碼須為 0~65535 的數字，未儲存"},
      {form("pin_action=swap"), "密碼操作無效，未儲存"},
      {form("pin_action=set&pin=0982"), "密碼與 #3 王小明 相同，請換一組；未儲存"},
      {"name=x&roveva_mode=3&zone=0&group_id=7&pin_action=clear",
       "管制模式是「讀卡加密碼」，但沒有開門密碼，刷卡後會無法開門；請設定密碼或改成「讀卡即可」，"
       "未儲存"},
      {form("profile=1&gender=2"), "性別無效，未儲存"},
      {form("profile=1&birthday=2020-02-30"), "生日格式須為 YYYY-MM-DD，未儲存"},
      {form("profile=1&email=a%20b@c"), "Email 格式無效，未儲存"},
      {form("profile=1&address=" + std::string(201, 'a')), "地址最多 200 字，未儲存"},
      {form("assign=1&department_id=x"), "編號無效，未儲存"},
      {form("assign=1&department_id=4"), "請選擇有效部門"},
      {form("zone=9"), "所選時段已移除，請重新載入人員並改選有效時段"},
      {form("create_only=1", "8"), "卡號已登記，請重新核對"},  // #3's neighbour has no card: 0
  };
  // Position 40 holds card tag 0. The last case sends no card, which also counts as tag 0, so it
  // is answered as a card already registered.
  exec("INSERT INTO users(user_no,card_tag,name) VALUES(40,0,'無卡')");
  exec("INSERT INTO person_identity(user_no,created_at) VALUES(40,datetime('now'))");
  for (const auto& c : cases) {
    json r = post("/api/user/save", c.form);
    // The fallback is the value that fails: a reply without ok reads as true and is reported.
    EXPECT_EQ(r.value("ok", true), false) << c.form;
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.form;
  }
  EXPECT_EQ(one("SELECT group_concat(user_no) FROM (SELECT user_no FROM users ORDER BY user_no)"),
            "3,40");
  EXPECT_EQ(one("SELECT group_concat(user_no) FROM (SELECT user_no FROM person_identity ORDER BY "
                "user_no)"),
            "3,40");
  EXPECT_EQ(one("SELECT COUNT(*) FROM hr_assignment_history"), "0");
  // With person 40 gone nobody else holds tag 0, so the same request gets past the duplicate check
  // and is refused for the missing card itself.
  exec("DELETE FROM users WHERE user_no=40");
  json no_card = post("/api/user/save", form("create_only=1", "8"));
  EXPECT_EQ(no_card.value("msg", ""), "卡號無效");
}

TEST_F(PersonRoutes, SavedPersonCarriesItsFieldsAndTheEnrolmentView) {
  // The expiry date is split when stored: 2031-03-01 becomes year 31, month 3 and day 1.
  json r = save(
      "card=2:00017&pin_action=set&pin=0982&employment_start=2026-03-01&"
      "expire_until=2031-03-01&expire_enable=1&patrol=TRUE&guest=yes&lift_floors=",
      "12");
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r.value("msg", ""), "已儲存使用者 #12");
  EXPECT_EQ(r["person"]["user_no"], 12);
  // The tag is the part before the colon times 65536 plus the part after it: 2 * 65536 + 17 =
  // 131089.
  EXPECT_EQ(r["person"]["card_tag"], 2 * 65536 + 17);
  EXPECT_EQ(r["person"]["pending_clear"], 0);
  // The PIN is kept as a number, so 0982 reads back as 982, while card_display keeps its padding
  // zeros.
  EXPECT_EQ(one("SELECT card_display||'|'||pin||'|'||employment_start FROM users"),
            "2:00017|982|2026-03-01");
  // Flags other than "1", "true" and "on" are off.
  EXPECT_EQ(one("SELECT expire_y||','||expire_m||','||expire_d||','||expire_enable||','||patrol||"
                "','||guest FROM user_roveva"),
            "31,3,1,1,0,0");
  // A missing start keeps the stored one; an empty start clears it.
  ASSERT_EQ(save("pin_action=preserve", "12").value("ok", false), true);
  EXPECT_EQ(one("SELECT pin||'|'||employment_start FROM users"), "982|2026-03-01");
  ASSERT_EQ(save("pin_action=preserve&employment_start=", "12").value("ok", false), true);
  EXPECT_EQ(one("SELECT employment_start FROM users"), "<null>");

  const std::string leave = "employment_status=inactive&employment_end=2026-06-30&roveva_mode=2";
  // The form sends roveva_mode=1 and the appended text sends it again as 2, but neither is stored:
  // a person who has left gets mode 0, and the message says that passage was switched off.
  json gone = post("/api/user/save", form("") + "&user_no=12&" + leave);
  EXPECT_EQ(gone.value("msg", ""),
            "已儲存使用者 #12（已改為離職，門禁已設為不可通行，請確認同步工作完成）");
  EXPECT_EQ(one("SELECT mode FROM user_roveva"), "0");
  json again = post("/api/user/save", form("") + "&user_no=12&" + leave);
  EXPECT_EQ(again.value("msg", ""), "已儲存使用者 #12");
  EXPECT_EQ(one("SELECT COUNT(*) FROM employment_history WHERE new_status='inactive'"), "1");
}

TEST_F(PersonRoutes, LiftFloorsAreKeptInTheGlobalFloorOrder) {
  exec(
      "INSERT INTO lift_cars(id,name,device_key) VALUES(1,'A','10.0.0.1:1621@1');"
      "INSERT INTO lift_floors(car_id,seq,name,relay) "
      "VALUES(1,1,'1F',1),(1,2,'3F',2),(1,3,'B1',NULL)");
  // Decoded, the field reads 3F, 1F, an empty item and 3F again. Spaces are trimmed, the empty
  // item and the repeat drop out, and seq puts 1F before 3F.
  ASSERT_EQ(save("lift_floors=3F,%201F,,3F", "5").value("ok", false), true);
  EXPECT_EQ(one("SELECT lift_floors FROM users WHERE user_no=5"), "1F,3F");
  // One unusable floor refuses the whole list: 1F alone would be valid, yet the stored 1F,3F stays
  // as it was.
  json r = save("lift_floors=1F,B1", "5");
  EXPECT_EQ(r.value("msg", ""), "沒有「B1」這個受控樓層；請先到「門禁 → 電梯」設定")
      << "no relay, not controlled";
  EXPECT_EQ(one("SELECT lift_floors FROM users WHERE user_no=5"), "1F,3F");
}

TEST_F(PersonRoutes, AssignmentIsPartOfTheSaveOrNothingIs) {
  exec(
      "INSERT INTO hr_departments(id,name,updated_at) VALUES(3,'業務',datetime('now'));"
      "INSERT INTO hr_positions(id,name) VALUES(5,'專員')");
  const std::string assign = "assign=1&department_id=3&position_id=5&assign_from=2026-01-01";
  ASSERT_EQ(save(assign, "4").value("ok", false), true);
  EXPECT_EQ(one("SELECT department||'/'||position||'/'||old_department FROM hr_assignment_history"),
            "業務/專員/");
  // The assignment matches the current one, and that refusal takes the new alias with it, since
  // both belong to one save.
  json same = save("alias=新別名&" + assign, "4");
  EXPECT_EQ(same.value("msg", ""), "部門與職務沒有變更");
  EXPECT_EQ(one("SELECT COALESCE(alias,'') FROM users WHERE user_no=4"), "") << "rolled back";
}

TEST_F(PersonRoutes, AutomaticPositionFollowsTheHighestIdentity) {
  // Positions 1 to 5 are given explicitly, so the next save, which names none, gets the highest
  // identity plus one: 5 + 1 = 6.
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(save("", std::to_string(n)).value("ok", false), true);
  json r = save("");
  EXPECT_EQ(r.value("user_no", 0), 6) << r.dump();

  // At the capacity the lowest free position is reused, never one waiting for a clear.
  exec(
      "DELETE FROM users WHERE user_no IN (1,2);"
      "UPDATE person_identity SET retired_at=datetime('now') WHERE user_no IN (1,2);"
      "INSERT INTO pending_clear(person_id,user_no,device_key) SELECT id,1,'k@1' FROM "
      "person_identity WHERE user_no=1;"
      "INSERT INTO person_identity(user_no,retired_at) VALUES(5000,datetime('now'))");
  // The retired identity at 5000 makes highest plus one 5001, over the limit, so the search turns
  // to free positions. Position 1 has no user but still has a pending clear, which leaves 2.
  r = save("");
  EXPECT_EQ(r.value("user_no", 0), 2) << r.dump();
  // The recursion yields 7 to 5000 and gives each an identity that is not retired. Positions 2 to
  // 6 are already taken and 1 still waits for its clear, so no position is left.
  exec(
      "WITH RECURSIVE n(x) AS (SELECT 7 UNION ALL SELECT x+1 FROM n WHERE x<5000) "
      "INSERT INTO person_identity(user_no) SELECT x FROM n");
  r = save("");
  EXPECT_EQ(r.value("msg", ""),
            "用戶位置已用完（用戶位置只能 1～5000（卡機人數上限，可在「系統設定 → "
            "使用情境與功能」調整）），未儲存");
}

TEST_F(PersonRoutes, DeleteWithOneControllerOfflineBlocksThePositionUntilEveryClearIsProven) {
  // Both simulators run throughout. The second is offline only by the health row inserted below,
  // so dropping that row is enough to bring it back.
  sim::ControllerSim online{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim offline{sim::Series::E, 1, "127.0.0.3"};
  ASSERT_TRUE(online.start());
  ASSERT_TRUE(offline.start());
  const std::string a = add_controller(online, "E");
  const std::string b = add_controller(offline, "E");
  ASSERT_EQ(save("card=1:00012", "12").value("ok", false), true);
  exec(
      fmt::format("INSERT INTO event_transport_health(source_device,state,failures) "
                  "VALUES('{}','transport_error',3)",
                  b));
  exec(
      "INSERT INTO users(user_no,name) VALUES(13,'別人');"
      "INSERT INTO person_identity(user_no) VALUES(13)");

  // Delete removes the person at once but leaves one pending_clear row for each controller; those
  // rows are what keep position 12 from being given out again.
  json r = post("/api/user/delete", "user_no=12&name=王小明");
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r.value("msg", ""),
            "已刪除 #12，正在從 1 台卡機移除；1 台卡機離線，恢復連線後按「同步卡機」就會移除。"
            "所有卡機移除前，這個用戶位置不會給新人使用。");
  EXPECT_EQ(r.value("queued", 0), 1);
  EXPECT_EQ(r.value("offline", 0), 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE user_no=12"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM user_roveva WHERE user_no=12"), "0");
  EXPECT_EQ(one("SELECT group_concat(device_key||'='||state) FROM pending_clear"),
            fmt::format("{}=pending,{}=pending", a, b));

  const std::string blocked = "用戶位置仍有設備待清除，不能重用";
  EXPECT_EQ(save("", "12").value("msg", ""), blocked);
  auto conn = db();
  // Jobs are run here by the test itself, one call after another until a call gives false or an
  // error. The argument is the key up to the @, so each series of calls serves one controller.
  auto ran = event::run_apply_items(conn, a.substr(0, a.find('@')));
  ASSERT_TRUE(ran) << ran.error().message;
  while (ran && *ran) ran = event::run_apply_items(conn, a.substr(0, a.find('@')));
  EXPECT_EQ(one(fmt::format("SELECT state FROM pending_clear WHERE device_key='{}'", a)),
            "verified");
  EXPECT_EQ(save("", "12").value("msg", ""), blocked) << "the offline controller has not proved it";

  // Without its health row the second controller no longer counts as offline. Only its clear is
  // queued, giving 1, because the first is already verified.
  exec("DELETE FROM event_transport_health");
  // Back online, the removal is queued again (as the controller sync does).
  auto requeued = event::queue_pending_clears(conn, std::nullopt, 12, "王小明");
  ASSERT_TRUE(requeued) << requeued.error().message;
  EXPECT_EQ(requeued->queued, 1u);
  auto more = event::run_apply_items(conn, b.substr(0, b.find('@')));
  while (more && *more) more = event::run_apply_items(conn, b.substr(0, b.find('@')));
  ASSERT_EQ(one(fmt::format("SELECT state FROM pending_clear WHERE device_key='{}'", b)),
            "verified");
  EXPECT_EQ(save("", "12").value("ok", false), true);
  EXPECT_EQ(post("/api/user/delete", "user_no=12").value("ok", false), true);
  EXPECT_EQ(post("/api/user/delete", "user_no=12").value("msg", ""), "找不到該使用者");
}

}  // namespace
}  // namespace veko
