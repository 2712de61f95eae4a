// Mobile keys: the administrator routes that issue, reissue, list and revoke
// them, and the key holder's public page, manifest and openings, against an E
// controller simulated on loopback.
#include "branch/tunnel_status.h"
#include "support/http/client.h"
#include "support/qr_reader.h"
#include "web/routes/access_fixture.h"

namespace veko::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixture for the mobile key routes. Administrator calls go through the inherited helpers, while
// the key holder's calls are raw exchanges without a session cookie, so the token in the link is
// all that speaks for the holder.
class MobileKeys : public AccessRoutes {
 protected:
  sim::ControllerSim e2_{sim::Series::E, 1, "127.0.0.2"};
  // Device key returned by add(). The holder's requests send it back as "device" in JSON or as
  // "door" in the shortcut address.
  std::string door_;

  void SetUp() override {
    ASSERT_TRUE(e2_.start());
    // The door gets two names. The page and the shortcut's answer are expected to show 一樓大門 with
    // the area A 棟, not the shorter 大門.
    door_ = add(e2_, "大門", "E", "一樓大門", "A 棟");
    auto c = db();
    ASSERT_TRUE(c.execute("INSERT INTO app_settings(key,value) VALUES('module_mobile_keys','on')"));
    // Issued links take their host from this status, so it must be connected before a test calls
    // issue().
    branch::publish_tunnel_status({"connected", "", true, "keys.example.test"});
    person(8, "周美玲", 8008);
  }
  // The status is set through a free function and is not held by the fixture, so it is put back to
  // the default value here; otherwise the next test would start with this host name.
  void TearDown() override { branch::publish_tunnel_status({}); }

  // The token of a freshly issued key of position 8.
  std::string issue() {
    // Issuing again for the same person replaces the earlier key, so a second call within a test
    // makes the first token useless.
    json r = post("/api/mobile-keys/issue", R"({"user_nos":[8]})");
    const std::string url = r["items"][0]["url"];
    return url.substr(url.find("/d/") + 3, 32);
  }
  // Returns the raw response so that tests can compare status, headers and exact body bytes. The
  // media type is a parameter so that a test can vary its spelling.
  test::RawResponse open_json(const std::string& token, const std::string& device,
                              std::string_view type = "application/json") {
    const std::string body = json({{"token", token}, {"device", device}}).dump();
    return test::exchange(server_.port(),
                          test::simple_request("POST", "/api/mobile-key/open", server_.port(),
                                               fmt::format("Content-Type: {}\r\nOrigin: http://127.0.0.1:{}\r\n", type,
                                                           server_.port()),
                                               body));
  }
  test::RawResponse get_public(const std::string& target) {
    return test::exchange(server_.port(), test::simple_request("GET", target, server_.port()));
  }
};

TEST_F(MobileKeys, OneIssuedKeyCarriesAQrCodeOfItsLink) {
  json r = post("/api/mobile-keys/issue", R"({"user_nos":[8]})");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["msg"], "已產生 1 把手機鑰匙");
  const std::string url = r["items"][0]["url"];
  EXPECT_TRUE(url.starts_with("https://keys.example.test/d/")) << url;
  EXPECT_TRUE(url.ends_with("?openExternalBrowser=1")) << url;
  // Decodes the drawn QR code and compares its content with the link, so a well-formed picture of
  // the wrong address would fail.
  EXPECT_EQ(test::read_qr_svg(r["items"][0]["qr_svg"]), url);
  // The link's token is stored only as its hash.
  const std::string token = url.substr(url.find("/d/") + 3, 32);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mobile_keys WHERE token_hash='" + token + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='mobile_key_issue'"), 1);
  // Two at once: no QR code.
  person(9, "吳", 9009);
  // The same route also takes a form list. The repeated 9 counts once and the order of first
  // mention is kept: items[0] is person 9 and items[1] is person 8, whose earlier key is replaced.
  r = post("/api/mobile-keys/issue", "user_nos=9,8,9");
  EXPECT_EQ(r["msg"], "已產生 2 把手機鑰匙（其中 1 位已換發，舊連結失效）");
  EXPECT_FALSE(r["items"][0].contains("qr_svg"));
  EXPECT_EQ(r["items"][1]["replaced"], true);
  EXPECT_EQ(get_public("/d/" + token).status, "404 Not Found");
  json list = get("/api/mobile-keys");
  EXPECT_EQ(list["remote_ok"], true);
  // Three keys were issued in this test but two are listed, because person 8's second key took the
  // place of the first.
  EXPECT_EQ(list["keys"].size(), 2u);
  // The list is keyed by user number as a string, and a key not yet used reports an empty string,
  // not null.
  EXPECT_EQ(list["keys"]["8"]["last_used_at"], "");
}

TEST_F(MobileKeys, IssueAndRevokeRefusals) {
  struct Case {
    std::string body, msg;
  } cases[] = {
      {"user_nos=", "請選擇至少一位人員"},
      {"user_nos=3,3,0", "用戶位置無效"},
      {R"({"user_nos":[77]})", "找不到用戶位置 #77 的人員"},
  };
  // A refused body gives 400 and an object of exactly ok and msg. One bad position refuses the
  // whole list, as the 0 in "3,3,0" shows.
  for (const auto& k : cases) {
    auto r = admin_.post("/api/mobile-keys/issue", k.body);
    EXPECT_EQ(r.status, "400 Bad Request") << k.body;
    EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"msg", k.msg}})) << k.body;
  }
  // Without a connected tunnel there is no host for a link. Issuing then refuses, and the list
  // gives the same sentence as share_reason.
  branch::publish_tunnel_status({"connecting", "", false, ""});
  auto r = admin_.post("/api/mobile-keys/issue", "user_no=8");
  EXPECT_EQ(json::parse(r.body)["msg"], "遠端網址連線中，請稍候再試");
  EXPECT_EQ(get("/api/mobile-keys")["share_reason"], "遠端網址連線中，請稍候再試");
  // Neither the bad bodies nor the unready tunnel may leave a key row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mobile_keys"), 0);

  r = admin_.post("/api/mobile-keys/revoke", "user_no=x");
  EXPECT_EQ(r.status, "400 Bad Request");
  EXPECT_EQ(json::parse(r.body)["msg"], "人員編號無效");
  EXPECT_EQ(post("/api/mobile-keys/revoke", "user_no=77"), json({{"ok", false}, {"msg", "找不到這位人員"}}));
  // Revoking when there is no active key is not an error: ok stays true and revoked tells that
  // nothing changed. A malformed number and an unknown person are refused instead.
  EXPECT_EQ(post("/api/mobile-keys/revoke", R"({"user_no":8})"),
            json({{"ok", true}, {"revoked", false}, {"msg", "這位目前沒有有效手機鑰匙"}}));
}

TEST_F(MobileKeys, RevokedKeyStopsOpening) {
  const std::string token = issue();
  EXPECT_EQ(post("/api/mobile-keys/revoke", "user_no=8"),
            json({{"ok", true}, {"revoked", true}, {"msg", "已撤銷這位人員的手機鑰匙"}}));
  auto r = open_json(token, door_);
  EXPECT_EQ(r.status, "403 Forbidden");
  // The body is compared as text, so member order counts too; nlohmann::json writes members sorted
  // by name.
  EXPECT_EQ(r.body, R"({"code":"invalid","msg":"這把鑰匙已失效，請洽管理室","ok":false})");
  auto m = get_public("/d/" + token + "/manifest.webmanifest");
  EXPECT_EQ(m.status, "404 Not Found");
  EXPECT_EQ(m.body, "Not found");
  // A refused opening must stop before a door command is recorded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM door_commands"), 0);
}

TEST_F(MobileKeys, PageManifestAndOpeningByteForByte) {
  const std::string token = issue();
  std::string upper = token;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto page = get_public("/d/" + upper);
  ASSERT_EQ(page.status, "200 OK") << page.body;
  // The link works in upper case, yet the page must carry the token in the lower-case form in
  // which it was issued.
  EXPECT_NE(page.body.find("data-token=\"" + token + "\""), std::string::npos);
  EXPECT_NE(page.body.find("<title>Veko Roveva 開門</title>"), std::string::npos);
  // A holder with a single door gets the large hero card; with three doors the page uses rows
  // instead.
  EXPECT_NE(page.body.find("class=\"mk-hero mk-item\""), std::string::npos);
  EXPECT_NE(page.body.find("<div class=\"mk-hero-name\">一樓大門</div><div class=\"mk-hero-area\">A 棟</div>"),
            std::string::npos);
  EXPECT_NE(page.body.find("<div class=\"mk-avatar\">周</div>"), std::string::npos);
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  auto manifest = get_public("/d/" + token + "/manifest.webmanifest");
  EXPECT_EQ(manifest.header("Content-Type"), "application/manifest+json; charset=utf-8");
  const json mj = json::parse(manifest.body);
  EXPECT_EQ(mj["start_url"], "/d/" + token);
  EXPECT_EQ(mj["icons"].size(), 4u);

  // The media type must be accepted whatever its letter case and with a charset parameter after
  // it.
  auto r = open_json(token, door_, "Application/JSON; charset=utf-8");
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, R"({"msg":"卡機已收到開門指令","ok":true,"state":"confirmed"})");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The same door again 2.9 s later waits; at 3.0 s it opens.
  fake_.advance(2900ms);
  r = open_json(token, door_);
  EXPECT_EQ(r.status, "429 Too Many Requests");
  // The text says 3 seconds although only 0.1 s is left, so the figure is the length of the wait
  // and not the time remaining.
  EXPECT_EQ(r.body, R"({"code":"cooldown","msg":"請稍候 3 秒再試","ok":false})");
  // 2900 ms plus 100 ms reaches exactly 3.0 s, which is enough. It also shows that the refused try
  // at 2.9 s did not start the wait afresh.
  fake_.advance(100ms);
  EXPECT_EQ(open_json(token, door_).status, "200 OK");
  auto c = db();
  auto st = c.prepare("SELECT COUNT(*),MIN(actor_id),MIN(key_id),MIN(name_snapshot),MIN(state) FROM door_commands").value();
  ASSERT_TRUE(st.step().value());
  // Three tries but two rows: the one refused by the cooldown is not stored as a command.
  EXPECT_EQ(st.int64(0), 2);
  // Openings by key carry actor id 0; the holder is identified by the name snapshot instead.
  EXPECT_EQ(st.int64(1), 0);
  EXPECT_EQ(st.text(3), "周美玲");
  EXPECT_EQ(st.text(4), "confirmed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='mobile_key_open' AND outcome='confirmed'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mobile_keys WHERE last_used_at IS NOT NULL"), 1);
  // The controller received two command bytes, so the refused try did not reach the wire either.
  EXPECT_EQ(e2_.received_commands(), (std::vector<std::uint8_t>{0x21, 0x21}));

  // The shortcut address answers in plain text with the door's name.
  auto s = test::exchange(server_.port(), test::simple_request("POST", "/d/" + token + "/open?door=" + form_value(door_),
                                                              server_.port()));
  // The clock has not moved since the last opening, so this 429 shows that the shortcut and the
  // JSON route share one cooldown per door.
  EXPECT_EQ(s.status, "429 Too Many Requests");
  EXPECT_EQ(s.body, "一樓大門：請稍候 3 秒再試");
  // An unknown device gets the same answer as a dead key, which does not tell the caller which of
  // the two was wrong.
  EXPECT_EQ(open_json(token, "127.0.0.9:1621@1").body, R"({"code":"invalid","msg":"這把鑰匙已失效，請洽管理室","ok":false})");
}

TEST_F(MobileKeys, ClosedZoneAndExpiredHolderAreRefused) {
  auto c = db();
  // Friday 08:00 local (the fake clock) lies outside 09:00-18:00.
  ASSERT_TRUE(c.execute("INSERT INTO time_zones(idx,name,link,days) VALUES(1,'日間',127,"
                        "'540,1080,540,1080,540,1080,540,1080,540,1080,540,1080,540,1080')"));
  // The zone's figures are minutes after midnight: 540 is 9*60 and 1080 is 18*60, one pair for
  // each of seven days. The clock's 08:00 is minute 480, before opening.
  ASSERT_TRUE(c.execute("UPDATE user_roveva SET zone=1 WHERE user_no=8"));
  const std::string token = issue();
  auto page = get_public("/d/" + token);
  EXPECT_NE(page.body.find("data-locked-outside=\"1\" disabled"), std::string::npos);
  EXPECT_NE(page.body.find(">非開放時段</div>"), std::string::npos);
  // The page already disables the button, but the opening route must check the hours itself.
  auto r = open_json(token, door_);
  EXPECT_EQ(r.status, "403 Forbidden");
  EXPECT_EQ(r.body, R"({"code":"outside_hours","msg":"非開放時段","ok":false})");
  // Expiry: yesterday refuses, today still opens (zone back to always).
  ASSERT_TRUE(c.execute("UPDATE user_roveva SET zone=0,expire_enable=1,expire_y=26,expire_m=12,expire_d=31 "
                        "WHERE user_no=8"));
  // The year is stored with two digits: 26-12-31 is the day before the clock's 2027-01-01. Zone 0
  // was restored with it, so expiry is the one reason left to refuse.
  EXPECT_EQ(open_json(token, door_).status, "403 Forbidden");
  ASSERT_TRUE(c.execute("UPDATE user_roveva SET expire_y=27,expire_m=1,expire_d=1 WHERE user_no=8"));
  EXPECT_EQ(open_json(token, door_).status, "200 OK");
  // One row for three tries: neither the closed zone nor the expired date recorded a command.
  EXPECT_EQ(count("SELECT COUNT(*) FROM door_commands"), 1);
}

TEST_F(MobileKeys, ThirtyBadUsesInAMinuteLockTheClientOut) {
  for (int i = 0; i < 30; ++i) {
    // {:031x} pads to 31 hex digits, one short of a token, so i=10 gives thirty zeros and an "a".
    // Malformed links count as bad uses too.
    auto r = get_public(fmt::format("/d/{:031x}", i));
    ASSERT_EQ(r.status, "404 Not Found") << i;
  }
  // This token has the right length and goes to another route, yet it meets the lockout: misses on
  // the page and on the opening route add up together.
  auto r = open_json(std::string(32, 'a'), door_);
  EXPECT_EQ(r.status, "429 Too Many Requests");
  EXPECT_EQ(r.body, R"({"code":"rate_limit","msg":"請稍候再試","ok":false})");
  fake_.advance(60s);
  // After 60 s the lockout has ended, and the unknown token gets its ordinary 403 again.
  EXPECT_EQ(open_json(std::string(32, 'a'), door_).status, "403 Forbidden");
}

}  // namespace
}  // namespace veko::web

namespace veko::web {
namespace {

TEST_F(MobileKeys, ThreeDoorsAreRowsAndAMemberEndsOnTheSecond) {
  sim::ControllerSim e4{sim::Series::E, 1, "127.0.0.4"};
  sim::ControllerSim h6{sim::Series::H, 1, "127.0.0.6"};
  ASSERT_TRUE(e4.start());
  ASSERT_TRUE(h6.start());
  add(e4, "車道", "E");
  const std::string h = add(h6, "後門", "H");
  const std::string token = issue();
  std::string page = get_public("/d/" + token).body;
  std::size_t rows = 0;
  // Stepping at past the start of each hit keeps find from returning the same row for ever.
  for (std::size_t at = 0; (at = page.find("class=\"mk-item mk-row\"", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 3u);
  EXPECT_NE(page.find("<button class=\"mk-door\" data-device=\"" + h + "\" aria-label=\"開啟 後門\">"), std::string::npos);
  EXPECT_NE(page.find(">開門</button>"), std::string::npos);
  // valid_until at the current second refuses; one second later opens.
  auto c = db();
  ASSERT_TRUE(c.execute("INSERT INTO member_profiles(user_no,valid_until) VALUES(8,'2027-01-01 08:00:00')"));
  EXPECT_EQ(open_json(token, door_).status, "403 Forbidden");
  // The end is exclusive to the second: at 08:00:00 a limit of 08:00:00 has passed, while 08:00:01
  // still opens. The card expiry date differs, since it includes its whole day.
  ASSERT_TRUE(c.execute("UPDATE member_profiles SET valid_until='2027-01-01 08:00:01'"));
  EXPECT_EQ(open_json(token, door_).status, "200 OK");
}

}  // namespace
}  // namespace veko::web
