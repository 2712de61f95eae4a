// Member share links and their page under /q/, before any session, on the real
// local router. Each test opens from its own loopback address.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "db/open.h"
#include "db/settings.h"
#include "members/members.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "web/http/share_link.h"

namespace veko::web {
namespace {

using namespace std::chrono_literals;
using test::RawResponse;

// 2027-01-05 10:00:00 local (UTC+8).
constexpr std::int64_t kNowMs = 1799114400000;

// Touches a to f alone, which is enough for hex tokens: 'c' becomes 'C', digits stay as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The test and the server work on the same database file. Tests change members and settings
// through conn, then fetch the public page with open, so each change must be visible to the
// running server without a restart.
class ShareLinks : public ::testing::Test {
 public:
  void SetUp() override {
    // The clock is set before any link is made. At 10:00 the seeded member still has 150 minutes
    // until valid_until at 12:30.
    fake.set_unix_ms(kNowMs);
    // A fatal failure in SetUp makes gtest skip the test body, which would otherwise use a
    // connection that never opened.
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::write_setting(*conn, "module_members", "on"));
    // The group name holds & and < so that the page has to escape it. The member has two end
    // dates, 31 January 2027 on the access side (year stored as 27) and 12:30 today in the
    // profile; the page must show the earlier one.
    ASSERT_TRUE(conn->exec_script(
        "INSERT INTO roveva_groups(id,name) VALUES(41,'泳池 & <健身>');"
        "INSERT INTO users(user_no,card_tag,card_display,name,person_kind) VALUES(7,4259905792,'65001:00256',"
        "'王小明','member');"
        "INSERT INTO user_roveva(user_no,mode,zone,group_id,expire_enable,expire_y,expire_m,expire_d) "
        "VALUES(7,1,0,41,1,27,1,31);"
        "INSERT INTO member_profiles(user_no,plan_id,plan_name,valid_until) VALUES(7,'3h','3 小時',"
        "'2027-01-05 12:30:00');"));
  }
  // The braces fill the first field of ExchangeOptions by position, so from has to stay first
  // there. A test changes the client address by assigning the member before the call.
  RawResponse open(const std::string& token) {
    return test::exchange(server.port(), test::simple_request("GET", "/q/" + token, server.port()), {from});
  }
  // An ASSERT cannot be used in a function that returns a value. On failure this records the error
  // and returns an empty token, so the caller's own checks then fail as well.
  std::string new_link() {
    auto t = members::create_member_share_link(*conn, 7);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? *t : std::string();
  }

  // The order of these members matters. The scoped clock needs fake to exist, and conn opens the
  // path that server provides. Destruction runs backwards, so the connection closes before the
  // server goes away.
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TestServer server;
  Result<db::Connection> conn = db::open_database(server.database_path());
  std::string from = "127.0.0.61";
};

TEST_F(ShareLinks, WorkingLinkShowsTheMaskedPassWithStrictHeaders) {
  const std::string token = new_link();
  ASSERT_EQ(token.size(), 32u);
  // A failed query yields -1 and so cannot pass for the expected count of 0.
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM member_share_links WHERE token_hash=?1", token)
                .value_or(-1),
            0)
      << "the token itself is never stored";
  const RawResponse r = open(token);
  ASSERT_EQ(r.status, "200 OK") << r.body;
  const std::pair<const char*, const char*> headers[] = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Robots-Tag", "noindex, nofollow"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:"},
  };
  for (const auto& [name, value] : headers) {
    EXPECT_EQ(r.header(name), value) << name;
  }
  // A second, looser policy beside these would undo them.
  EXPECT_EQ(r.header_count("Referrer-Policy"), 1);
  EXPECT_EQ(r.header_count("Content-Security-Policy"), 1);
  // Three things are pinned in one string: the middle character of the name is masked, the time is
  // shown without seconds, and the group name arrives escaped.
  EXPECT_NE(r.body.find("<h1>王＊明</h1><p>有效到 2027-01-05 12:30</p><p class=\"m\">可進：泳池 &amp; &lt;健身&gt;</p>"),
            std::string::npos)
      << r.body;
  // The QR code is inline SVG, so it needs no further request that default-src 'none' would block.
  EXPECT_NE(r.body.find("<div class=\"qr\"><svg "), std::string::npos);
  // The full name must not appear anywhere else on the page, for instance in a title or an
  // attribute.
  EXPECT_EQ(r.body.find("王小明"), std::string::npos);
  // Upper-case digits name the same link only when hashed as sent: they do not.
  EXPECT_EQ(open(upper(token)).status, "404 Not Found");
}

// Each case breaks one condition, expects the page to refuse, then restores the condition and
// opens the same token again. A link is therefore judged when it is opened and is not used up by a
// refusal.
TEST_F(ShareLinks, LinksStopWorking) {
  // The time case moves the clock to 10:00 plus 151 minutes, which is 12:31 against a limit of
  // 12:30. The expiry case sets day 4 while today is the 5th. An ASSERT inside these lambdas
  // leaves just the lambda, and the checks after it still run.
  struct Case {
    const char* what;
    std::function<void(ShareLinks&)> change;
    std::function<void(ShareLinks&)> undo;
  } cases[] = {
      {"valid_until one minute past",
       [](ShareLinks& t) { t.fake.set_unix_ms(kNowMs + (150 + 1) * 60 * 1000); },
       [](ShareLinks& t) { t.fake.set_unix_ms(kNowMs); }},
      {"share links switched off",
       [](ShareLinks& t) {
         // The setting is one JSON value, so the other fields are written along with share_link.
         // The undo deletes the row, which brings back the state SetUp left.
         ASSERT_TRUE(db::write_setting(*t.conn, "member_settings_v1",
                                       R"({"terms":{"member":"會員","plan":"方案","join":"入會日","expire":"到期日"},)"
                                       R"("recycle_days":7,"anonymize_days":90,"share_link":false,)"
                                       R"("plans":[{"id":"day","name":"單次","days":1,"zone":0}]})"));
       },
       [](ShareLinks& t) { ASSERT_TRUE(t.conn->execute("DELETE FROM app_settings WHERE key='member_settings_v1'")); }},
      {"member revoked", [](ShareLinks& t) { ASSERT_TRUE(t.conn->execute("UPDATE user_roveva SET mode=0")); },
       [](ShareLinks& t) { ASSERT_TRUE(t.conn->execute("UPDATE user_roveva SET mode=1")); }},
      {"expiry day passed", [](ShareLinks& t) { ASSERT_TRUE(t.conn->execute("UPDATE user_roveva SET expire_d=4")); },
       [](ShareLinks& t) { ASSERT_TRUE(t.conn->execute("UPDATE user_roveva SET expire_d=31")); }},
      {"employment ended",
       [](ShareLinks& t) { ASSERT_TRUE(t.conn->execute("UPDATE users SET employment_status='inactive'")); },
       [](ShareLinks& t) { ASSERT_TRUE(t.conn->execute("UPDATE users SET employment_status='active'")); }},
  };
  const std::string token = new_link();
  int n = 0;
  for (const auto& c : cases) {
    from = fmt::format("127.0.0.{}", 70 + n++);
    c.change(*this);
    const RawResponse r = open(token);
    EXPECT_EQ(r.status, "404 Not Found") << c.what;
    // The page has the same heading in all five cases, so a visitor does not learn which condition
    // failed.
    EXPECT_NE(r.body.find("<h1>這個連結已經不能用</h1>"), std::string::npos) << c.what;
    c.undo(*this);
    EXPECT_EQ(open(token).status, "200 OK") << c.what << ": the link works again once the member qualifies";
  }
  // Made for the same member 7, this link replaces the earlier one.
  const std::string second = new_link();
  EXPECT_EQ(open(token).status, "404 Not Found") << "a second link ends the first";
  EXPECT_EQ(open(second).status, "200 OK");
}

TEST_F(ShareLinks, MalformedTokensGetTheUnusablePage) {
  // One character too few, one too many, and the right length with a letter that is no hex digit.
  for (const std::string& token : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    const RawResponse r = open(token);
    EXPECT_EQ(r.status, "404 Not Found") << token;
    EXPECT_NE(r.body.find("這個連結已經不能用"), std::string::npos) << token;
  }
}

TEST_F(ShareLinks, ThirtyOpensOfOneTokenAMinute) {
  const std::string token = new_link();
  // From a new client every time: the token's own count stops the 31st.
  for (int i = 1; i <= 30; ++i) {
    from = fmt::format("127.0.1.{}", i);
    // Every one of the thirty must succeed, or the next open would not be the 31st.
    ASSERT_EQ(open(token).status, "200 OK") << i;
  }
  // Yet another unused address, so a limit per client cannot be what stops this open.
  from = "127.0.1.31";
  EXPECT_EQ(open(token).status, "429 Too Many Requests");
  // The clock is fake, so the minute passes at once. It is then 10:01, still before the member's
  // 12:30.
  fake.advance(60s);
  EXPECT_EQ(open(token).status, "200 OK");
}

// An empty name turns into the general word for a member, and a single character stays. With two,
// the second is masked; from three on, the first and last stay and each character between becomes
// one star. The count goes by characters, not bytes.
TEST_F(ShareLinks, NameMasks) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "會員"}, {"王", "王"}, {"王明", "王＊"}, {"王小明", "王＊明"}, {"Anna", "A＊＊a"}};
  for (const auto& [name, masked] : cases) EXPECT_EQ(members::mask_member_name(name), masked) << name;
}

TEST(ShareLinkChoice, RemoteThenLanThenAReason) {
  // A complete, running LAN setup. Cases copy it and change what they need, so the name of a case
  // points at the cause of its result.
  ShareInputs lan_on;
  lan_on.lan_enabled = lan_on.lan_running = true;
  lan_on.lan_port = lan_on.lan_running_port = 8443;
  lan_on.host_name = "front-desk";
  lan_on.first_address = "192.168.1.20";
  // Takes its input by value, so a case cannot leak its change into lan_on or into another case.
  auto with = [](ShareInputs in, auto change) {
    change(in);
    return in;
  };
  const std::string general = "還沒有可分享的網址：請到「雲端服務」開啟遠端網址，或到「內網存取」開啟內網存取";
  // A connected tunnel without a host name falls back to the LAN address. The LAN counts only when
  // its configured and running ports agree: 8443 against 9443 gives no link. An address is
  // preferred to the host name.
  struct Case {
    const char* what;
    ShareInputs in;
    ShareLinkState out;
  } cases[] = {
      {"remote wins", with(lan_on, [](ShareInputs& i) { i.remote_active = true; i.tunnel_phase = "connected"; i.remote_host = "gym.example.test"; }),
       {"https://gym.example.test/", "remote", ""}},
      {"no host name yet", with(lan_on, [](ShareInputs& i) { i.remote_active = true; i.tunnel_phase = "connected"; }),
       {"https://192.168.1.20:8443/", "lan", ""}},
      {"no address: host name", with(lan_on, [](ShareInputs& i) { i.first_address = ""; }),
       {"https://front-desk:8443/", "lan", ""}},
      {"runs on another port", with(lan_on, [](ShareInputs& i) { i.lan_running_port = 9443; }), {"", "", general}},
      {"connected without host, no lan",
       with(ShareInputs{}, [](ShareInputs& i) { i.remote_active = true; i.tunnel_phase = "connected"; }), {"", "", general}},
      {"error with detail", with(ShareInputs{}, [](ShareInputs& i) { i.tunnel_phase = "error"; i.tunnel_detail = "憑證錯誤"; }),
       {"", "", "遠端網址無法使用：憑證錯誤"}},
      {"error without detail", with(ShareInputs{}, [](ShareInputs& i) { i.tunnel_phase = "error"; }), {"", "", general}},
      {"connecting", with(ShareInputs{}, [](ShareInputs& i) { i.tunnel_phase = "connecting"; }),
       {"", "", "遠端網址連線中，請稍候再試"}},
  };
  for (const auto& c : cases) {
    const ShareLinkState s = choose_share_link(c.in);
    // All three fields are compared even when empty, so a link must come without a reason and a
    // reason without a link.
    EXPECT_EQ(s.url, c.out.url) << c.what;
    EXPECT_EQ(s.kind, c.out.kind) << c.what;
    EXPECT_EQ(s.reason, c.out.reason) << c.what;
  }
}

}  // namespace
}  // namespace veko::web
