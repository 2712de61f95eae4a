// The mobile-key and share routes before any session, on the real local router.
// Each test counts from its own loopback address: the rate tables are per client.
#include "web/middleware/key_pages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/open.h"
#include "db/settings.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/test_server.h"

namespace veko::web {
namespace {

using namespace std::chrono_literals;
using test::RawResponse;

// Well formed, with the full 32 characters, but never stored. Requests with it get past the format
// check and fail as an unknown key.
const std::string kKey(32, 'a');
// Without the closing full stop, as the plain text answers have it; the HTML page adds one.
constexpr std::string_view kInvalidKey = "這把鑰匙已失效，請洽管理室";
constexpr std::string_view kKeyCsp =
    "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
    "manifest-src 'self'";

// Sends requests without a session from a chosen client address. The clock is declared before the
// server, so the server is destroyed first and runs on the fake time for its whole life.
class KeyPages : public ::testing::Test {
 protected:
  RawResponse send(std::string_view method, std::string_view target, std::string_view extra = {},
                   std::string_view body = {}) {
    return test::exchange(server.port(), test::simple_request(method, target, server.port(), extra, body), {from});
  }
  std::string origin() const { return fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port()); }
  // Adds the server's own Origin, so a case gets past the cross-site rule and is judged by its
  // content type and body.
  RawResponse open_json(std::string_view content_type, std::string_view body) {
    return send("POST", "/api/mobile-key/open", origin() + fmt::format("Content-Type: {}\r\n", content_type), body);
  }

  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TestServer server;
  // Passed to exchange as the source address of each connection. Tests change it to appear as
  // another client.
  std::string from = "127.0.0.1";
};

TEST_F(KeyPages, AnswersOfTheKeyRoutes) {
  from = "127.0.0.21";
  struct Case {
    std::string what;
    // Sent while the array is built, in list order. The 13 requests share one address and stay
    // below the 30 that a client may make in a minute, so adding many more cases here would run
    // into 429.
    RawResponse r;
    std::string_view status;
    std::string_view type;
    std::string body;  // "" = not checked
  } cases[] = {
      {"31 digits", send("GET", "/d/" + std::string(31, 'a')), "404 Not Found", "text/html; charset=utf-8", ""},
      {"unknown key", send("GET", "/d/" + kKey), "404 Not Found", "text/html; charset=utf-8", ""},
      {"manifest", send("GET", "/d/" + kKey + "/manifest.webmanifest"), "404 Not Found", "text/plain; charset=utf-8",
       "Not found"},
      {"shortcut GET", send("GET", "/d/" + kKey + "/open?door=d1"), "405 Method Not Allowed",
       "text/plain; charset=utf-8", "請用 POST（iPhone 捷徑「取得 URL 內容」方法選 POST）"},
      // A phone shortcut sends no Origin and still reaches the key check.
      {"shortcut without origin", send("POST", "/d/" + kKey + "/open?door=d1"), "403 Forbidden",
       "text/plain; charset=utf-8", std::string(kInvalidKey)},
      {"shortcut cross-site", send("POST", "/d/" + kKey + "/open?door=d1", "Origin: https://evil.example\r\n"),
       "403 Forbidden", "application/json", R"({"ok":false,"msg":"請從本機管理頁面重新操作"})"},
      {"shortcut without door", send("POST", "/d/" + kKey + "/open"), "404 Not Found", "text/plain; charset=utf-8",
       std::string(kInvalidKey)},
      {"JSON GET", send("GET", "/api/mobile-key/open"), "405 Method Not Allowed", "application/json",
       R"({"ok":false,"msg":"請使用 POST"})"},
      {"JSON as text", open_json("text/plain", "{}"), "415 Unsupported Media Type", "application/json",
       R"({"ok":false,"msg":"請使用 application/json"})"},
      {"JSON syntax", open_json("Application/JSON; charset=utf-8", "{"), "400 Bad Request", "application/json",
       R"({"ok":false,"msg":"資料格式錯誤"})"},
      {"blank device", open_json("application/json", R"({"token":")" + kKey + R"(","device":"  "})"),
       "400 Bad Request", "application/json", R"({"ok":false,"msg":"缺少鑰匙或門參數"})"},
      {"device not a text", open_json("application/json", R"({"token":")" + kKey + R"(","device":7})"),
       "400 Bad Request", "application/json", R"({"ok":false,"msg":"缺少鑰匙或門參數"})"},
      {"unknown key opening", open_json("application/json", R"({"token":")" + kKey + R"(","device":"d1"})"),
       "403 Forbidden", "application/json", R"({"code":"invalid","msg":"這把鑰匙已失效，請洽管理室","ok":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.what << " " << c.r.body;
    EXPECT_EQ(c.r.header("Content-Type"), c.type) << c.what;
    // The HTML cases leave the body open; the page of the unknown key is examined after the loop.
    if (!c.body.empty()) {
      EXPECT_EQ(c.r.body, c.body) << c.what;
    }
  }
  // The checks from here on pick cases by position: 1 is the unknown key, 3 the shortcut GET and 7
  // the JSON GET. A case inserted before them shifts these numbers.
  const RawResponse& page = cases[1].r;
  EXPECT_NE(page.body.find("這把鑰匙已失效，請洽管理室。"), std::string::npos);
  EXPECT_EQ(page.header("Content-Security-Policy"), kKeyCsp);
  // Browsers enforce every policy they receive, so a second, general header would narrow what the
  // page may load. The page's own policy must be the one sent.
  EXPECT_EQ(page.header_count("Content-Security-Policy"), 1);
  EXPECT_EQ(page.header("X-Robots-Tag"), "noindex, nofollow");
  // HTTP requires a 405 answer to name the methods that are allowed.
  EXPECT_EQ(cases[3].r.header("Allow"), "POST");
  EXPECT_EQ(cases[7].r.header("Allow"), "POST");
}

TEST_F(KeyPages, ThirtyCountedUsesThenTooManyRequestsUntilTheMinuteEnds) {
  from = "127.0.0.22";
  fake.set_unix_ms(1798761600000);  // the start of a minute
  // "bad" is no well-formed key, yet each request uses up one of the 30, so guessing with
  // malformed keys is limited as well.
  for (int i = 1; i <= 30; ++i) ASSERT_EQ(send("GET", "/d/bad").status, "404 Not Found") << i;
  // The 31st request. The allowance was spent on the page route alone, but page, manifest,
  // shortcut and JSON opening are all refused below: they draw on one count per client.
  const RawResponse page = send("GET", "/d/" + kKey);
  EXPECT_EQ(page.status, "429 Too Many Requests");
  // The limited page keeps the wording of an invalid key and differs in its status.
  EXPECT_NE(page.body.find("這把鑰匙已失效"), std::string::npos);
  const RawResponse manifest = send("GET", "/d/" + kKey + "/manifest.webmanifest");
  EXPECT_EQ(manifest.status, "429 Too Many Requests");
  EXPECT_EQ(manifest.body, "Too many requests");
  const RawResponse shortcut = send("POST", "/d/" + kKey + "/open?door=d1");
  EXPECT_EQ(shortcut.status, "429 Too Many Requests");
  EXPECT_EQ(shortcut.body, "請稍候再試");
  const RawResponse json = open_json("application/json", R"({"token":")" + kKey + R"(","device":"d1"})");
  EXPECT_EQ(json.status, "429 Too Many Requests");
  EXPECT_EQ(json.body, R"({"code":"rate_limit","msg":"請稍候再試","ok":false})");
  // Another client is not limited.
  from = "127.0.0.23";
  EXPECT_EQ(send("GET", "/d/bad").status, "404 Not Found");
  from = "127.0.0.22";
  // From the start of a minute, 60 s lead exactly to the start of the next one, where the count
  // begins again.
  fake.advance(60s);
  EXPECT_EQ(send("GET", "/d/bad").status, "404 Not Found");
}

TEST_F(KeyPages, PageScriptIsServedCompressedWhenAccepted) {
  from = "127.0.0.24";
  // app.js takes the place of a key in the path and must be served as the script, not refused as a
  // malformed key.
  const RawResponse plain = send("GET", "/d/app.js");
  EXPECT_EQ(plain.status, "200 OK");
  EXPECT_EQ(plain.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(plain.body, mobile_key_page_script());
  // The compressed body isn't unpacked here; the header and the smaller size stand for it.
  const RawResponse packed = send("GET", "/d/app.js", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_LT(packed.body.size(), plain.body.size());
}

TEST_F(KeyPages, SharePage) {
  from = "127.0.0.25";
  fake.set_unix_ms(1798761600000);
  // The first of the 30 counted uses, made before the module is switched on.
  const RawResponse off = send("GET", "/q/sometoken");
  EXPECT_EQ(off.status, "404 Not Found");
  EXPECT_EQ(off.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(off.header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  {
    // The inner block closes this connection before the next requests. The running server has to
    // work with the setting as it now stands, and the unknown token still gives 404.
    auto c = db::open_database(server.database_path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(db::write_setting(*c, "module_members", "on"));
  }
  // Any method; the first request above counted as well.
  for (int i = 2; i <= 30; ++i) ASSERT_EQ(send(i % 2 ? "GET" : "POST", "/q/sometoken", origin()).status, "404 Not Found") << i;
  // One request above and 29 in the loop make 30, GET and POST together, so this is the 31st.
  EXPECT_EQ(send("GET", "/q/sometoken").status, "429 Too Many Requests");
  fake.advance(60s);
  EXPECT_EQ(send("GET", "/q/sometoken").status, "404 Not Found");
}

}  // namespace
}  // namespace veko::web
