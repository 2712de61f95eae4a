// The card and enrolment routes of the people group through the real local router.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "people/people_db.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "support/qr_reader.h"

namespace veko {
namespace {

using nlohmann::json;

// The first device row in SetUp splits this key into its address and node; the part after @ is the
// node.
constexpr const char* kDoor = "127.0.0.9:1621@1";

// Gives each test its own server and a signed-in admin. People #5 and #6 come from the save route,
// other rows go straight into the database with exec(), and one() reads back what a call stored.
class CardRoutes : public ::testing::Test {
 protected:
  // Declared before admin_, whose initializer uses it; members are built in this order.
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);

  void SetUp() override {
    exec(fmt::format(
        "INSERT INTO configured_devices(device_key,address,node,name,model) VALUES('{}','127.0.0.9:1621',1,'大門','E');"
        "INSERT INTO configured_devices(device_key,address,node,name,model,retired_at) VALUES('127.0.0.8:1621@1',"
        "'127.0.0.8:1621',1,'舊門','E','2026-01-01');",
        kDoor));
    // #5 starts with an empty card and #6 with 1:00001, stored as 1 * 65536 + 1 = 65537. The
    // escaped names are 甲 and 乙 in UTF-8. Saving through the route also leaves the identity row
    // that person_id() reads.
    for (int no : {5, 6}) {
      const json r = post("/api/user/save", fmt::format("user_no={}&name={}&roveva_mode=1&zone=0&group_id=1&card={}",
                                                        no, no == 5 ? "%E7%94%B2" : "%E4%B9%99",
                                                        no == 6 ? "1:00001" : ""));
      ASSERT_EQ(r["ok"], true) << r;
    }
  }
  void exec(const std::string& sql) { test::exec_server_sql(server_.database_path(), sql); }
  std::string one(const std::string& sql) { return test::server_value(server_.database_path(), sql); }
  json post(std::string_view path, const std::string& form) {
    // With exceptions turned off, a body that isn't JSON gives a discarded value instead of a
    // parse exception. The HTTP status isn't checked here.
    return json::parse(admin_.post(path, form).body, nullptr, false);
  }
  json get(const std::string& target) { return json::parse(admin_.get(target).body, nullptr, false); }
  std::string person_id(int no) {
    return one(fmt::format("SELECT id FROM person_identity WHERE user_no={} AND retired_at IS NULL", no));
  }
};

// expect carries the card the caller last saw. The first call expects none and wins; the same form
// sent again loses, because #5 now holds 39700:12479.
TEST_F(CardRoutes, SetCardIsACompareAndSwapOnTheCardLastSeen) {
  const std::string set = "user_no=5&card=39700:12479&expect=";
  json r = post("/api/user/set-card", set);
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["msg"], "卡號已儲存");
  // The sum is 2601791679, past the range of a 32-bit int, hence the LL.
  EXPECT_EQ(r["person"]["card_tag"], 39700LL * 65536 + 12479);
  // The refusals leave the card alone, so the later rows can keep expecting 39700:12479. The last
  // row has both an empty card and a stale expect and gets the invalid-card text, so that check
  // answers first.
  struct Case {
    std::string form, msg;
  } cases[] = {
      {set, "#5 的卡號已經變成 39700:12479，沒有修改；請重新整理"},
      {"user_no=5&card=&expect=39700:12479", "卡號無效"},
      {"user_no=5&card=1:00001&expect=39700:12479", "卡號 1:00001 已屬於 #6 乙，沒有填入"},
      {"user_no=5&card=2:00002&expect=39700:12479&person_id=999", "這個位置的人員已變更，請重新開始接收"},
      {"user_no=9&card=2:00002&expect=", "#9 沒有人員"},
      {"user_no=x&card=2:00002", "用戶位置無效"},
      {"user_no=5&card=&expect=", "卡號無效"},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/api/user/set-card", c.form)["msg"], c.msg) << c.form;
  const json bad = post("/api/user/set-card", "user_no=5&card=abc&expect=39700:12479");
  EXPECT_TRUE(bad["msg"].get<std::string>().ends_with("，沒有填入")) << bad;

  // The table above has the same empty card refused; restore_blank=1 lets it through, with the
  // current card and the person id sent along.
  r = post("/api/user/set-card", "user_no=5&card=&expect=39700:12479&restore_blank=1&person_id=" + person_id(5));
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["msg"], "已還原為未設定卡號");
  EXPECT_EQ(one("SELECT COALESCE(card_tag,0)||'|'||COALESCE(card_display,'') FROM users WHERE user_no=5"), "0|");
  // One row for the set and one for the restore; the refusals in between added none.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='user_card_set' AND target='#5'"), "2");
}

TEST_F(CardRoutes, OpenControllerRemovalBlocksTheCard) {
  // expect is right in the call below, as #5 has no card, so the open removal alone causes the
  // refusal.
  exec(fmt::format("INSERT INTO pending_clear(person_id,user_no,device_key) VALUES({},5,'{}')", person_id(5), kDoor));
  EXPECT_EQ(post("/api/user/set-card", "user_no=5&card=2:00002&expect=")["msg"],
            "卡號或人員資料已變更，請停止接收後重新開始");
  EXPECT_EQ(one("SELECT COALESCE(card_tag,0) FROM users WHERE user_no=5"), "0");
}

TEST_F(CardRoutes, SetCardNeedsPeopleOrAccessRights) {
  test::SignedClient viewer = test::sign_in_account(server_, "clerk", {"members"});
  const auto r = viewer.post("/api/user/set-card", "user_no=5&card=2:00002&expect=");
  EXPECT_EQ(r.status.substr(0, 3), "403") << r.status << r.body;
  EXPECT_EQ(one("SELECT COALESCE(card_tag,0) FROM users WHERE user_no=5"), "0");
}

TEST_F(CardRoutes, EnrollEventsOfOneControllerSinceAnId) {
  // Events 10 and 14 are the ones expected below. Event 11 has tag 0, 12 has 4294967295, the
  // largest 32-bit value, and 13 belongs to another controller.
  exec(fmt::format(
      "INSERT INTO roveva_events(id,source_device,event_time,card_tag,card_display,event_name,func_code) VALUES"
      "(10,'{0}','2027-01-01 08:00:00',65537,'1:00001','卡號正常',11),"
      "(11,'{0}','2027-01-01 08:00:01',0,'','按鈕開門',3),"
      "(12,'{0}','2027-01-01 08:00:02',4294967295,'','無卡',11),"
      "(13,'127.0.0.7:1621@1','2027-01-01 08:00:03',131074,'2:00002','卡號正常',11),"
      "(14,'{0}','2027-01-01 08:00:04',131075,'2:00003','未登錄卡',20);",
      kDoor));
  EXPECT_EQ(get("/api/enroll?device=127.0.0.8:1621@1")["msg"], "請選擇使用中的卡機");
  EXPECT_EQ(get("/api/enroll?device=nope")["msg"], "請選擇使用中的卡機");
  // Without since, the answer carries the newest event id and no cards: a starting point to pass
  // back on the next call.
  EXPECT_EQ(get(fmt::format("/api/enroll?device={}", kDoor)), json::parse(R"({"ok":true,"since":14,"cards":[]})"));
  EXPECT_EQ(get(fmt::format("/api/enroll?device={}&since=x", kDoor))["msg"], "起點無效");
  const json r = get(fmt::format("/api/enroll?device={}&since=9", kDoor));
  // Card 2:00003, tag 2 * 65536 + 3 = 131075, has no holder, so its user_no is null and its name
  // empty, while 1:00001 finds #6.
  EXPECT_EQ(r, json::parse(R"({"ok":true,"since":14,"cards":[
      {"id":10,"time":"2027-01-01 08:00:00","card_tag":65537,"card":"1:00001","event":"卡號正常","user_no":6,"user_name":"乙"},
      {"id":14,"time":"2027-01-01 08:00:04","card_tag":131075,"card":"2:00003","event":"未登錄卡","user_no":null,"user_name":""}]})"))
      << r;
  EXPECT_EQ(get(fmt::format("/api/enroll?device={}&since=14", kDoor)), json::parse(R"({"ok":true,"since":14,"cards":[]})"));
}

TEST_F(CardRoutes, PositionsReservedAndPerson) {
  // #8 has an identity but no user row, and #3 has a pending removal; both positions count as
  // blocked. #4 doesn't, because its removal is verified.
  exec("INSERT INTO users(user_no,name,card_tag,card_display) VALUES(7,'丙',7,'');"
       "INSERT INTO person_identity(user_no) VALUES(7),(8);"
       "INSERT INTO pending_clear(person_id,user_no,device_key,state) VALUES(90,3,'a','pending'),(91,4,'a','verified');");
  const json p = get("/api/enroll/positions");
  ASSERT_EQ(p["ok"], true) << p;
  EXPECT_EQ(p["capacity"], 5000);
  EXPECT_EQ(p["blocked"], json::parse("[3,8]"));
  ASSERT_EQ(p["users"].size(), 3u) << p;
  EXPECT_EQ(p["users"][0]["card"], "");
  EXPECT_EQ(p["users"][1]["card"], nullptr) << "a real card";
  // The stored display text is empty, so the text comes from the tag: 7 / 65536 is 0, and the
  // remainder 7 is padded to five digits.
  EXPECT_EQ(p["users"][2]["card"], "0:00007") << "a placeholder card";
  EXPECT_EQ(get("/api/enroll/reserved"),
            json::parse(R"({"ok":true,"users":[{"user_no":7,"name":"丙","alias":"","card":"0:00007"}]})"));
  EXPECT_EQ(get("/api/enroll/person?card_tag=65537")["person"]["user_no"], 6);
  EXPECT_EQ(get("/api/enroll/person?user_no=5")["person"]["name"], "甲");
  EXPECT_EQ(get("/api/enroll/person?card_tag=0")["msg"], "卡號無效");
}

TEST_F(CardRoutes, UnregisteredListsTheTenNewestCardsNobodyHolds) {
  std::string sql = "INSERT INTO roveva_events(source_device,device_name_snapshot,event_time,card_tag,card_display) VALUES";
  // Cards 2:00001 to 2:00012 get tags 131073 to 131084, one minute apart. Each tuple ends in a
  // comma because two more follow.
  for (int i = 1; i <= 12; ++i)
    sql += fmt::format("('{}','大門','2027-01-01 09:{:02}:00',{},'2:{:05}'),", kDoor, i, 131072 + i, i);
  sql += fmt::format("('{}','','2027-01-01 10:00:00',65537,'1:00001'),", kDoor);   // held by #6
  sql += fmt::format("('{}','','2027-01-01 10:01:00',131075,'2:00003');", kDoor);  // again, newest
  exec(sql);
  const json r = get("/api/enroll/unregistered");
  // Twelve cards have no holder. 2:00003 leads with its repeat at 10:01 and isn't listed twice,
  // then 2:00012 down to 2:00004 fill the other nine places, so 2:00001 and 2:00002 drop out.
  ASSERT_EQ(r["cards"].size(), 10u) << r;
  // This event has an empty device name, so the device key is shown instead.
  EXPECT_EQ(r["cards"][0], json::parse(fmt::format(R"({{"card":"2:00003","time":"2027-01-01 10:01:00","device":"{}"}})", kDoor)));
  EXPECT_EQ(r["cards"][1]["card"], "2:00012");
  EXPECT_EQ(r["cards"][1]["device"], "大門");
  for (const auto& c : r["cards"]) EXPECT_NE(c["card"], "1:00001");
  EXPECT_EQ(r["cards"][9]["card"], "2:00004");
}

TEST_F(CardRoutes, RenameChecksWhatTheScreenSaw) {
  const std::string id = person_id(5);
  // 81 characters is one over the limit, and the 80 saved further down still pass. expected is
  // right here, so the length alone causes the refusal.
  EXPECT_EQ(post("/api/enroll/name", "user_no=5&person_id=" + id + "&expected=%E7%94%B2&name=" + std::string(81, 'a'))["msg"],
            "姓名請填 1～80 個字");
  EXPECT_EQ(post("/api/enroll/name", "user_no=5&person_id=" + id + "&expected=x&name=b")["msg"],
            "人員或姓名已被修改，請重新核對");
  const json r = post("/api/enroll/name", "user_no=5&person_id=" + id + "&expected=%E7%94%B2&name=" + std::string(80, 'a'));
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["person"]["name"], std::string(80, 'a'));
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='enroll_name' AND target='#5'"), "1");
}

TEST_F(CardRoutes, BatchUndoPreviewThenApply) {
  const std::string entries =
      fmt::format(R"([{{"user_no":6,"person_id":{},"expected":65537,"card":0}}])", person_id(6));
  const json preview = post("/api/enroll/cards/preview", "entries=" + entries);
  ASSERT_EQ(preview["ok"], true) << preview;
  EXPECT_EQ(one("SELECT card_tag FROM users WHERE user_no=6"), "65537") << "a preview changes nothing";
  // The right entries with a wrong token are refused, so apply depends on the token that the
  // preview handed out.
  EXPECT_EQ(post("/api/enroll/cards/apply", "entries=" + entries + "&token=0")["msg"], "本次卡號或卡機範圍已變更，請重新預覽");
  const json applied =
      post("/api/enroll/cards/apply", "entries=" + entries + "&token=" + preview["token"].get<std::string>());
  ASSERT_EQ(applied["ok"], true) << applied;
  EXPECT_EQ(one("SELECT card_tag FROM users WHERE user_no=6"), "0");
  EXPECT_EQ(post("/api/enroll/cards/preview", "entries=x")["msg"], "本次人員清單無效");
}

TEST_F(CardRoutes, CardQrDecodesToTheCardText) {
  // The tag is 65001 * 65536 + 256. The QR text below ends in both halves at five digits each,
  // without the colon.
  exec("INSERT INTO users(user_no,name,card_tag,card_display) VALUES(9,'丁',4259905792,'65001:00256')");
  const json r = get("/api/people/card-qr?user_no=9");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["qr_only"], true);
  EXPECT_EQ(test::read_qr_svg(r["svg"].get<std::string>()), "QRCo55W6500100256");
  EXPECT_EQ(one("SELECT outcome FROM auth_audit WHERE action='card_qr_issue'"), "admin");
  EXPECT_EQ(get("/api/people/card-qr")["msg"], "人員編號無效；新人員請先儲存");
  EXPECT_EQ(get("/api/people/card-qr?user_no=abc")["msg"], "人員編號無效；新人員請先儲存");
  EXPECT_EQ(get("/api/people/card-qr?user_no=5")["msg"],
            "這位還沒有卡號；先填卡號（或按「產生 QR 專用卡號」）並儲存、寫入卡機");
  const json number = post("/api/people/qr-card-number", "");
  ASSERT_EQ(number["ok"], true) << number;
  // stoi stops at the colon, so this compares the part before it.
  EXPECT_GE(std::stoi(number["card"].get<std::string>()), 65000);
}

}  // namespace
}  // namespace veko
