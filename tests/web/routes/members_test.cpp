// Member settings through the real local router on a loopback listener.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "db/settings.h"
#include "members/members.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "support/qr_reader.h"
#include "protocol/events.h"

namespace veko {
namespace {

using nlohmann::json;

// Only the value is escaped, byte by byte, so the quotes, ampersands and non-ASCII text of a JSON
// payload pass through a form field; the name must need no escaping.
std::string form(const std::string& name, const std::string& value) {
  std::string out = name + "=";
  for (unsigned char c : value) out += fmt::format("%{:02X}", c);
  return out;
}

// Exceptions are off, so an answer that is not JSON becomes a discarded value instead of throwing
// during the parse.
json body_of(const test::RawResponse& r) { return json::parse(r.body, nullptr, false); }

// A document that save accepts but does not keep as it is: one plan name has spaces around it,
// "note" and "extra" are unknown keys, and several plan fields are left out. The second plan is
// inactive, so switching off the first leaves no active plan, which two tests rely on.
json valid_settings() {
  return json::parse(R"({"terms":{"member":"學員","plan":"課程","join":"開課日","expire":"結業日"},
    "recycle_days":3,"anonymize_days":0,"share_link":false,
    "plans":[{"id":"A-1_b","name":"  體驗  ","days":30,"hours":5,"zone":2,"note":"x"},
             {"id":"old","name":"舊方案","days":1,"zone":0,"active":false}],"extra":1})");
}

// Each test has its own server and database with a first administrator signed in. Tests go through
// the routes with save() and read(), and open the database directly for rows that the routes do
// not return. No fake clock is set here, so dates come from the real one.
class MemberSettingsRoutes : public ::testing::Test {
 protected:
  test::TestServer server;
  test::SignedClient admin = test::setup_first_admin(server);

  void SetUp() override {
    auto conn = db::open_database(server.database_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::write_setting(*conn, "module_members", "on"));
  }

  // The document travels as JSON text inside the single form field "payload".
  json save(const json& doc) const { return body_of(admin.post("/api/members/settings/save", form("payload", doc.dump()))); }
  json read() const { return body_of(admin.get("/api/members/settings")); }
};

TEST_F(MemberSettingsRoutes, FreshDatabaseReadsTheBuiltInDocument) {
  const json r = read();
  ASSERT_EQ(r["ok"], true) << r;
  // Nothing is stored yet, so the settings in effect and the defaults sent beside them must be the
  // same.
  EXPECT_EQ(r["settings"], r["defaults"]);
  EXPECT_EQ(r["settings"]["recycle_days"], 7);
  EXPECT_EQ(r["settings"]["anonymize_days"], 90);
  EXPECT_EQ(r["settings"]["share_link"], true);
  ASSERT_EQ(r["settings"]["plans"].size(), 6u);
  // Compared as a whole object, so a field added to or dropped from a plan fails here.
  EXPECT_EQ(r["settings"]["plans"][4],
            json::parse(R"({"id":"1h","name":"1 小時","days":1,"hours":1,"group_id":0,"zone":0,"antipassback":false,"active":true})"));
  EXPECT_EQ(r["can_edit"], true);
  EXPECT_EQ(r["antipassback_ready"], false);
  EXPECT_TRUE(r["zones"].is_array()) << r["zones"];
}

TEST_F(MemberSettingsRoutes, SaveNormalisesAndAudits) {
  const json r = save(valid_settings());
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["msg"], "會員設定已儲存");
  // What saving changes: the name is trimmed, unknown keys vanish, and missing fields are filled
  // with hours 0, group 0, antipassback false and active true.
  const json expected = json::parse(R"({"terms":{"member":"學員","plan":"課程","join":"開課日","expire":"結業日"},
    "recycle_days":3,"anonymize_days":0,"share_link":false,
    "plans":[{"id":"A-1_b","name":"體驗","days":30,"hours":5,"group_id":0,"zone":2,"antipassback":false,"active":true},
             {"id":"old","name":"舊方案","days":1,"hours":0,"group_id":0,"zone":0,"antipassback":false,"active":false}]})");
  EXPECT_EQ(r["settings"], expected);
  // Reading back proves that the normalised form was stored, not just returned.
  EXPECT_EQ(read()["settings"], expected);
  auto conn = db::open_database(server.database_path());
  ASSERT_TRUE(conn);
  // The value_or(-1) makes a failed query differ from each count a test could expect.
  EXPECT_EQ(conn->query_value<std::int64_t>(
                    "SELECT count(*) FROM auth_audit WHERE action='member_settings_save' AND target='member_settings_v1'")
                .value_or(-1),
            1);
}

TEST_F(MemberSettingsRoutes, RefusalsStoreNothing) {
  // Starts each case from a new copy of the valid document, so a case carries just its own change
  // and the message can be tied to it.
  auto with = [](auto change) {
    json d = valid_settings();
    change(d);
    return d;
  };
  // The answer writer shows a double quote inside a message as a single one.
  const std::string text_rule = "要 1～8 個字，且不能有  < > ' \\";
  // Most numbers lie just outside a limit, such as 366 for 365, 29 for 30 and 73 for 72. 3.0 is
  // refused although 3 is accepted, so the JSON type counts too. Text lengths are in characters,
  // not bytes: nine Chinese characters are one too many for a limit of eight. Messages quote the
  // trimmed plan name.
  struct Case {
    json doc;
    std::string msg;
  } cases[] = {
      {with([](json& d) { d.erase("terms"); }), "會員的稱呼" + text_rule},
      {with([](json& d) { d["terms"]["plan"] = "九個字九個字九個字"; }), "方案的稱呼" + text_rule},
      {with([](json& d) { d["terms"]["join"] = "a<b"; }), "入會日的稱呼" + text_rule},
      {with([](json& d) { d["terms"]["expire"] = 5; }), "到期日的稱呼" + text_rule},
      {with([](json& d) { d["recycle_days"] = 366; }), "可回收天數要在 0～365 天"},
      {with([](json& d) { d["recycle_days"] = 3.0; }), "可回收天數要在 0～365 天"},
      {with([](json& d) { d["anonymize_days"] = 29; }), "個資保留天數要在 30～3650 天，或 0（不自動匿名化）"},
      {with([](json& d) { d["anonymize_days"] = 3651; }), "個資保留天數要在 30～3650 天，或 0（不自動匿名化）"},
      {with([](json& d) { d["plans"] = json::object(); }), "方案範本格式不對"},
      {with([](json& d) { d["plans"] = json::array(); }), "方案範本要 1～20 個"},
      {with([](json& d) {
         // The plan is copied out before the array is replaced, since the replacement destroys the
         // original.
         json p = d["plans"][0];
         d["plans"] = json::array();
         for (int i = 0; i < 21; ++i) {
           // Distinct ids leave the count of 21 as the only fault; equal ones would also break the
           // rule against duplicates.
           p["id"] = fmt::format("p{}", i);
           d["plans"].push_back(p);
         }
       }),
       "方案範本要 1～20 個"},
      {with([](json& d) { d["plans"][0]["id"] = "a b"; }), "方案代碼要 1～16 個英數字且不能重複"},
      {with([](json& d) { d["plans"][1]["id"] = "A-1_b"; }), "方案代碼要 1～16 個英數字且不能重複"},
      {with([](json& d) { d["plans"][0]["id"] = std::string(17, 'a'); }), "方案代碼要 1～16 個英數字且不能重複"},
      {with([](json& d) { d["plans"][0]["name"] = "二十一個字二十一個字二十一個字二十一個字二"; }),
       "方案名稱要 1～20 個字，且不能有  < > ' \\"},
      {with([](json& d) { d["plans"][0]["days"] = 0; }), "「體驗」的天數要在 1～3660"},
      {with([](json& d) { d["plans"][0]["days"] = 3661; }), "「體驗」的天數要在 1～3660"},
      {with([](json& d) { d["plans"][0]["hours"] = 73; }), "「體驗」的小時要在 0～72（0＝用天數）"},
      {with([](json& d) { d["plans"][0]["group_id"] = 999; }), "「體驗」的門組已不存在，請重選"},
      {with([](json& d) { d["plans"][0].erase("zone"); }), "「體驗」的時段無效"},
      {with([](json& d) { d["plans"][0]["zone"] = 64; }), "「體驗」的時段無效"},
      {with([](json& d) { d["plans"][1]["antipassback"] = true; }), "「舊方案」不能勾一進一出：這個功能還沒在卡機上驗證過"},
      {with([](json& d) { d["plans"][0]["active"] = false; }), "至少要有一個啟用中的方案"},
  };
  for (const auto& c : cases) {
    const json r = save(c.doc);
    EXPECT_EQ(r["ok"], false) << c.doc;
    EXPECT_EQ(r["msg"], c.msg) << c.doc;
  }
  // Cut off in the middle, so it fails as JSON before any field is checked.
  const json bad = body_of(admin.post("/api/members/settings/save", form("payload", "{\"terms\":")));
  EXPECT_EQ(bad["msg"], "設定格式不對");
  // After all the refusals the database still reads as new, so no case stored even part of its
  // document.
  EXPECT_EQ(read()["settings"], read()["defaults"]);
}

// Some fields fall back where others refuse. A share_link or active that is not a JSON boolean
// counts as true, even 0 or "no", and hours given as the string "5" become 0. The twenty-character
// name is the longest allowed and takes 60 bytes in UTF-8.
TEST_F(MemberSettingsRoutes, LenientValuesAndTwentyCharacterName) {
  json d = valid_settings();
  d["share_link"] = "no";
  d["plans"][0]["name"] = "二十個字二十個字二十個字二十個字二十個字";
  d["plans"][1]["active"] = 0;
  d["plans"][0]["hours"] = "5";
  const json r = save(d);
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["settings"]["share_link"], true);
  EXPECT_EQ(r["settings"]["plans"][1]["active"], true);
  EXPECT_EQ(r["settings"]["plans"][0]["hours"], 0);
  // Numeric zero is tried on its own, because it would be false in many languages but is not a
  // JSON false.
  d["share_link"] = 0;
  EXPECT_EQ(save(d)["settings"]["share_link"], true);
}

// Saving refuses a group that does not exist, but reading must not repeat that check. If it did,
// deleting one door group would make the stored document invalid and replace all the settings with
// the defaults.
TEST_F(MemberSettingsRoutes, DeletedPlanGroupKeepsTheStoredDocument) {
  auto conn = db::open_database(server.database_path());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute("INSERT INTO roveva_groups(id,name) VALUES(5,'泳池')"));
  json d = valid_settings();
  d["plans"][0]["group_id"] = 5;
  ASSERT_EQ(save(d)["ok"], true);
  // Deleted by SQL behind the routes, after the document naming group 5 was saved.
  ASSERT_TRUE(conn->execute("DELETE FROM roveva_groups WHERE id=5"));
  const json r = read();
  // These two values differ from the defaults, true and 90, so they show which document was read.
  EXPECT_EQ(r["settings"]["share_link"], false) << "a deleted group must not bring the defaults back";
  EXPECT_EQ(r["settings"]["anonymize_days"], 0);
  EXPECT_EQ(r["settings"]["plans"][0]["group_id"], 5);
}

// Each text is written straight to the table, past the checks in save. Reading must then fall back
// to the complete defaults, not mix them with the parts that can be read.
TEST_F(MemberSettingsRoutes, BrokenStoredDocumentsReadAsDefaults) {
  auto conn = db::open_database(server.database_path());
  ASSERT_TRUE(conn);
  json only_inactive = valid_settings();
  // The other plan is inactive already, so this leaves none active.
  only_inactive["plans"][0]["active"] = false;
  for (const std::string& text : {std::string("not json"), only_inactive.dump(),
                                 std::string(R"({"recycle_days":1,"recycle_days":2})")}) {
    // An upsert, because the loop writes the same key three times.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO app_settings(key,value) VALUES('member_settings_v1',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        text));
    const json r = read();
    EXPECT_EQ(r["settings"], r["defaults"]) << text;
  }
}

// The clerk's "members" permission opens the settings for reading, with can_edit false; saving
// still takes an administrator, even with a valid document.
TEST_F(MemberSettingsRoutes, OnlySystemAdministratorsSave) {
  test::SignedClient clerk = test::sign_in_account(server, "clerk", {"members"});
  const json r = body_of(clerk.get("/api/members/settings"));
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["can_edit"], false);
  const auto refused = clerk.post("/api/members/settings/save", form("payload", valid_settings().dump()));
  EXPECT_EQ(refused.status.substr(0, 3), "403") << refused.status << refused.body;
  // Read as the administrator, to show that the refused save left nothing behind.
  EXPECT_EQ(read()["settings"], read()["defaults"]);
}

// Adds three people to the settings fixture: #7 is a member with a card, #8 a member without one,
// and #9 is not a member. Only #7 has a user_roveva row. Tests use #8 for the missing-card paths
// and #9 for the refusals.
class MemberQrAndShareRoutes : public MemberSettingsRoutes {
 protected:
  void SetUp() override {
    // The override replaces the base version, so it has to be called for the members module to be
    // switched on.
    MemberSettingsRoutes::SetUp();
    auto conn = db::open_database(server.database_path());
    ASSERT_TRUE(conn);
    // The tag and its display text must agree: 65001 * 65536 + 256 = 4259905792, shown as
    // 65001:00256.
    ASSERT_TRUE(conn->exec_script(
        "INSERT INTO users(user_no,card_tag,card_display,name,person_kind) VALUES(7,4259905792,'65001:00256',"
        "'王小明','member');"
        "INSERT INTO users(user_no,card_tag,name,person_kind) VALUES(8,NULL,'陳','member');"
        "INSERT INTO users(user_no,card_tag,name) VALUES(9,123,'職員');"
        "INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(7,1,0,0);"));
  }
};

TEST_F(MemberQrAndShareRoutes, QrOfAMemberDecodesToItsCardText) {
  const json r = body_of(admin.get("/api/members/qr?user_no=7"));
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["card"], "65001:00256");
  EXPECT_EQ(r["qr_only"], true);
  EXPECT_EQ(r["name"], "王小明");
  // The drawn code is read back instead of comparing SVG text. It ends with the card text without
  // its colon, so 65001:00256 gives 6500100256, leading zeros included.
  EXPECT_EQ(test::read_qr_svg(r["svg"].get<std::string>()), "QRCo55W6500100256");
  auto conn = db::open_database(server.database_path());
  // Showing a code is recorded in the audit even though the request is a GET.
  EXPECT_EQ(conn->query_value<std::string>("SELECT outcome FROM auth_audit WHERE action='card_qr_issue'").value_or("?"),
            "member");
}

TEST_F(MemberQrAndShareRoutes, Refusals) {
  // A missing number and one that is not numeric get the same answer. #9 is refused for not being
  // a member, while #8 passes that check and fails on the empty card.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/members/qr", "會員編號無效"},
      {"/api/members/qr?user_no=x", "會員編號無效"},
      {"/api/members/qr?user_no=9", "#9 不是會員"},
      {"/api/members/qr?user_no=8", "這位還沒有卡號；先填卡號（或按「產生 QR 專用卡號」）並儲存、寫入卡機"},
  };
  for (const auto& [target, msg] : cases) EXPECT_EQ(body_of(admin.get(target))["msg"], msg) << target;
  // No tunnel and no LAN listener in the test process: nothing to share yet.
  EXPECT_EQ(body_of(admin.post("/api/members/share", "user_no=7"))["msg"],
            "這台主機目前沒有可以分享的網址；請開遠端網址，或改用「下載圖片」");
  // With no shareable address here either, the answer names the membership, so that check comes
  // first.
  EXPECT_EQ(body_of(admin.post("/api/members/share", "user_no=9"))["msg"], "#9 不是會員");
}

TEST_F(MemberQrAndShareRoutes, RevokeAndReissue) {
  auto conn = db::open_database(server.database_path());
  ASSERT_TRUE(conn);
  // Made through the library, since the share route refuses while the host has no address to
  // share. It gives the revocation an open link to close.
  ASSERT_TRUE(members::create_member_share_link(*conn, 7));
  const json revoked = body_of(admin.post("/api/members/revoke", "user_no=7"));
  ASSERT_EQ(revoked["ok"], true) << revoked;
  EXPECT_TRUE(revoked["msg"].get<std::string>().starts_with("#7 已撤銷；")) << revoked;
  // Revoking keeps the person and sets mode to 0; the next check shows that open share links end
  // with it.
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT mode FROM user_roveva WHERE user_no=7").value_or(-1), 0);
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM member_share_links WHERE revoked_at IS NULL")
                .value_or(-1),
            0);
  EXPECT_EQ(body_of(admin.post("/api/members/revoke", "user_no=7"))["ok"], true) << "revoking again is allowed";
  EXPECT_EQ(body_of(admin.post("/api/members/revoke", "user_no=9"))["msg"], "#9 不是會員");

  // #8 never had a card, so reissue also serves as the first issue.
  const json reissued = body_of(admin.post("/api/members/reissue", "user_no=8"));
  ASSERT_EQ(reissued["ok"], true) << reissued;
  EXPECT_TRUE(reissued["msg"].get<std::string>().starts_with("#8 已換發新的 QR，舊的寫入卡機後失效；")) << reissued;
  const auto card = conn->query_value<std::int64_t>("SELECT card_tag FROM users WHERE user_no=8").value_or(0);
  // New numbers stay in the upper range, 65000 to 65535 in the high half. The low half may be
  // neither 0 nor 0xFFFF.
  EXPECT_GE(card >> 16, 65000);
  EXPECT_LE(card >> 16, 65535);
  EXPECT_NE(card & 0xFFFF, 0);
  EXPECT_NE(card & 0xFFFF, 0xFFFF);
  // The stored text must be derived from the same new tag, or the screen and the card would
  // disagree.
  EXPECT_EQ(conn->query_value<std::string>("SELECT card_display FROM users WHERE user_no=8").value_or("?"),
            protocol::card_site_code_text(static_cast<std::uint32_t>(card)));
  // Two revocations and one reissue. The repeated revocation is audited again, and the refused one
  // for #9 is not.
  EXPECT_EQ(conn->query_value<std::int64_t>(
                    "SELECT count(*) FROM auth_audit WHERE action IN ('member_revoke','member_reissue')")
                .value_or(-1),
            3);
}

// The events sit around the real today, so the expected values are built from the date at run
// time.
TEST_F(MemberQrAndShareRoutes, ListCountsWithVisitsFromEvents) {
  auto conn = db::open_database(server.database_path());
  ASSERT_TRUE(conn);
  const std::string today = write_date(local_date_of(*now_utc()));
  // Same month and day one year earlier. It must not count as this month, so the month has to be
  // compared together with its year.
  const std::string last_year = std::to_string(std::stoi(today.substr(0, 4)) - 1) + today.substr(4);
  // ?1 is used twice, for #7 and for #9. The latter is not a member and must stay out of the
  // visitors.
  ASSERT_TRUE(conn->execute(
      "INSERT INTO roveva_events(node,event_time,func_code,user_no) VALUES(1,?1,10,7),(1,?2,11,7),(1,?3,99,7),"
      "(1,?4,10,7),(1,?1,10,9)",
      today + " 08:00:00", today + " 09:00:00", today + " 23:00:00", last_year + " 08:00:00"));
  const json r = body_of(admin.get("/api/members?filter=all"));
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["today"], today);
  // #8 has neither a card nor a user_roveva row and still counts as revoked and recyclable. #9 is
  // left out, so "all" is 2.
  EXPECT_EQ(r["counts"], json::parse(R"({"all":2,"active":1,"expiring":0,"expired":0,"revoked":1,"recyclable":1,)"
                                     R"("today":1,"within_hour":0,"revoke_pending":0})"));
  EXPECT_EQ(r["today_visitors"], json::parse(R"([{"user_no":7,"name":"王小明"}])"));
  ASSERT_EQ(r["members"].size(), 2u);
  EXPECT_EQ(r["members"][0]["last_visit"], today + " 09:00:00") << "the denied read at 23:00 is no visit";
  // The two reads at 08:00 and 09:00 make one visit: visits are counted by day.
  EXPECT_EQ(r["members"][0]["month_visits"], 1);
  EXPECT_EQ(r["members"][1]["status"], "revoked");
  // An unknown filter gives an empty list, not the full one. %237 is "#7", a search by number, and
  // %E9%99%B3 is 陳, a search by name.
  const std::pair<std::string, std::vector<int>> filters[] = {
      {"filter=active", {7}}, {"filter=recyclable", {8}}, {"filter=none", {}}, {"filter=all&q=%237", {7}},
      {"filter=all&q=%E9%99%B3", {8}},
  };
  for (const auto& [query, expected] : filters) {
    std::vector<int> got;
    // Kept in a variable because looping over a part of a temporary would leave the range dangling
    // before C++23.
    const json answer = body_of(admin.get("/api/members?" + query));
    for (const auto& m : answer["members"]) got.push_back(m["user_no"].get<int>());
    EXPECT_EQ(got, expected) << query;
  }
}

TEST_F(MemberQrAndShareRoutes, ExtendLiftsARevocationAndClearsTheAutomaticMark) {
  auto conn = db::open_database(server.database_path());
  ASSERT_TRUE(conn);
  // Puts #7 in the state of an hour plan that ran out: mode 0, an exact end in the past and the
  // mark of the automatic revocation.
  ASSERT_TRUE(conn->exec_script(
      "UPDATE user_roveva SET mode=0 WHERE user_no=7;"
      "INSERT INTO member_profiles(user_no,plan_id,plan_name,valid_until,auto_revoked_at) "
      "VALUES(7,'1h','1 小時','2020-01-01 10:00:00','2020-01-01 10:00:00');"));
  const std::string today = write_date(local_date_of(*now_utc()));
  // Today is the earliest date accepted; the refusals below show a past one being turned down.
  const json r = body_of(admin.post("/api/members/extend", "user_no=7&term=date&until=" + today));
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_TRUE(r["msg"].get<std::string>().starts_with("#7 已延長到 " + today + "；")) << r;
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT mode FROM user_roveva WHERE user_no=7").value_or(-1), 1);
  // Extending by date drops the exact end as well as the mark. The old time from 2020 would
  // otherwise stay beside the new date.
  EXPECT_EQ(conn->query_value<std::int64_t>(
                    "SELECT count(*) FROM member_profiles WHERE user_no=7 AND valid_until IS NULL AND auto_revoked_at IS NULL")
                .value_or(-1),
            1);
  EXPECT_EQ(conn->query_value<std::string>("SELECT outcome FROM auth_audit WHERE action='member_extend'").value_or("?"),
            "until " + today);

  // The plan is given by its id and the profile keeps its name; "3h" comes from the built-in
  // plans, as this test saves no settings.
  const json planned = body_of(admin.post("/api/members/extend", "user_no=7&term=plan&plan=3h"));
  ASSERT_EQ(planned["ok"], true) << planned;
  EXPECT_EQ(conn->query_value<std::string>("SELECT plan_name FROM member_profiles WHERE user_no=7").value_or("?"), "3 小時");

  // A missing plan or date asks for input, while 2027-02-30 fails as a date: it has the right
  // shape but no such day exists. #8 is refused because there is no card to extend.
  const std::pair<std::string, std::string> refusals[] = {
      {"user_no=7&term=plan", "請選方案或填新的到期日"},
      {"user_no=7&term=plan&plan=nope", "找不到這個方案，或方案已停用"},
      {"user_no=7&term=date", "請選方案或填新的到期日"},
      {"user_no=7&term=date&until=2027-02-30", "到期日格式須為 YYYY-MM-DD"},
      {"user_no=7&term=date&until=2020-01-01", "新的到期日不能早於今天"},
      {"user_no=7&term=hours&hours=99", "小時要在 1～72"},
      {"user_no=8&term=today", "這位會員沒有卡號，請先換發 QR"},
      {"user_no=9&term=today", "#9 不是會員"},
  };
  for (const auto& [body, msg] : refusals) EXPECT_EQ(body_of(admin.post("/api/members/extend", body))["msg"], msg) << body;
  // Still the two successful extensions; the refusals write no audit entry.
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM auth_audit WHERE action='member_extend'").value_or(-1), 2);
}

TEST_F(MemberQrAndShareRoutes, VisitReportOverARange) {
  auto conn = db::open_database(server.database_path());
  ASSERT_TRUE(conn);
  // Events sit on both edges of the range: one second before it, its first second, its last
  // second, and the midnight after it. Code 19 counts as a visit and 20 does not, and #9 is not a
  // member.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO roveva_events(node,event_time,func_code,user_no) VALUES"
      "(1,'2025-12-31 23:59:59',10,8),(1,'2026-01-01 00:00:00',10,8),(1,'2026-01-01 18:00:00',11,8),"
      "(1,'2027-01-02 23:59:59',19,8),(1,'2027-01-03 00:00:00',10,8),(1,'2026-06-01 10:00:00',20,8),"
      "(1,'2026-06-01 10:00:00',10,9);"));
  // Both ends are included: 365 days of 2026 plus two of 2027 make 367, the longest range allowed.
  const json r = body_of(admin.get("/api/members/visits?from=2026-01-01&to=2027-01-02"));
  ASSERT_EQ(r["ok"], true) << r;
  // Three reads fall on two days, since 00:00 and 18:00 share 2026-01-01. A member without visits
  // is still listed, after the visitor, with zeros and empty texts.
  EXPECT_EQ(r["members"], json::parse(R"([
      {"user_no":8,"name":"陳","plan":"","expire":"","days":2,"swipes":3,"first":"2026-01-01 00:00:00","last":"2027-01-02 23:59:59"},
      {"user_no":7,"name":"王小明","plan":"","expire":"","days":0,"swipes":0,"first":"","last":""}])"));
  EXPECT_EQ(r["visited"], 1);
  EXPECT_EQ(r["visit_days"], 2);
  // One day more makes 368 and is refused. A date with slashes gets the same answer as a missing
  // one.
  const std::pair<std::string, std::string> refusals[] = {
      {"from=2026-01-01&to=2027-01-03", "日期範圍要在 1～367 天內，且結束日不能早於開始日"},
      {"from=2026-01-02&to=2026-01-01", "日期範圍要在 1～367 天內，且結束日不能早於開始日"},
      {"from=2026-01-01", "請填開始與結束日期"},
      {"from=2026/01/01&to=2026-01-02", "請填開始與結束日期"},
  };
  for (const auto& [query, msg] : refusals)
    EXPECT_EQ(body_of(admin.get("/api/members/visits?" + query))["msg"], msg) << query;
}

}  // namespace
}  // namespace veko
