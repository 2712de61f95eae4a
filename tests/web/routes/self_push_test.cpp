// The push routes over the real router, with the push service stand-in reached
// as push.example.test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http/route_fixture.h"
#include "web_push/push_fixture.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Drives the push routes with the administrator client and checks both ends: the answers and
// stored subscriptions on one side, the messages that reached the local push service on the other.
// The service supplies the endpoint, public key and secret of a pretend browser, from which form()
// builds a subscription. The life cycle test depends on its order, since a test push needs a
// subscription and starts a waiting time.
class SelfPush : public test::RouteTest {
 protected:
  // Values are not escaped, so a deliberately bad one such as "no*key" arrives as written.
  std::string form(const std::string& path, const std::string& p256dh, const std::string& auth) {
    return "endpoint=" + reach_.service.endpoint(path) + "&p256dh=" + p256dh + "&auth=" + auth;
  }
  web_push::ReachablePushService reach_;
};

TEST_F(SelfPush, SubscribeRefusalsStoreNothing) {
  const auto& s = reach_.service;
  // Each case spoils one field of an otherwise good subscription. The cut values are still
  // readable base64url but too short: 43 characters give 32 bytes instead of 65, and 20 give 15
  // instead of 16.
  struct Case {
    std::string body, msg;
  } cases[] = {
      {"endpoint=http://push.example.test/a&p256dh=" + s.p256dh() + "&auth=" + s.auth(), "推播端點必須使用 https://"},
      {form("a", "no*key", s.auth()), "推播公鑰格式無效"},
      {form("a", s.p256dh().substr(0, 43), s.auth()), "推播公鑰必須為 65 位元組 P-256 未壓縮點"},
      {form("a", s.p256dh(), "a*"), "推播驗證密鑰格式無效"},
      {form("a", s.p256dh(), s.auth().substr(0, 20)), "推播驗證密鑰必須為 16 位元組"},
  };
  for (const auto& c : cases) {
    const auto r = admin_.post("/api/self/push/subscribe", c.body);
    EXPECT_EQ(r.status, "400 Bad Request") << c.msg;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("msg", ""), c.msg);
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_push_subscriptions"), "0");
}

TEST_F(SelfPush, SubscribeListTestUnsubscribe) {
  const auto& s = reach_.service;
  EXPECT_EQ(post("/api/self/push/subscribe", form("phone", s.p256dh(), s.auth()))["msg"], "已開啟背景推播");
  const json status = get(admin_, "/api/self/push/status");
  EXPECT_EQ(status["count"], 1);
  EXPECT_EQ(status["remote"], false);
  EXPECT_EQ(status["devices"][0]["endpoint"], s.endpoint("phone"));
  // An uncompressed P-256 point has 65 bytes, which is 87 characters in base64url without padding.
  EXPECT_EQ(status["vapid_public_key"].get<std::string>().size(), 87u);

  const json sent = post("/api/self/push/test", "endpoint=" + s.endpoint("phone"));
  EXPECT_EQ(sent["msg"], "已發送測試推播至 1 台裝置");
  EXPECT_EQ(sent["sent"], 1);
  // Stops the test here if nothing arrived, because the next lines index the first delivery.
  ASSERT_EQ(s.deliveries().size(), 1u);
  EXPECT_EQ(s.deliveries()[0].vapid_problem, "");
  EXPECT_EQ(json::parse(s.deliveries()[0].plaintext)["title"], "Veko Roveva 推播測試");
  // A browser subscribes with the key from the status answer, so the delivery must carry that same
  // key.
  EXPECT_EQ(s.deliveries()[0].public_key, status["vapid_public_key"]);

  // Sent right after the first one, so it meets the 10 second wait although a device is
  // subscribed.
  const auto again = admin_.post("/api/self/push/test", "");
  EXPECT_EQ(again.status, "400 Bad Request");
  EXPECT_EQ(json::parse(again.body)["msg"], "請稍候 10 秒後再發送測試推播");

  EXPECT_EQ(post("/api/self/push/unsubscribe", "endpoint=" + s.endpoint("phone"))["msg"], "已關閉背景推播");
  EXPECT_EQ(get(admin_, "/api/self/push/status")["count"], 0);
  // The last test push was only moments ago, yet the missing device is reported rather than the
  // wait.
  const auto none = admin_.post("/api/self/push/test", "");
  EXPECT_EQ(json::parse(none.body)["msg"], "目前沒有可用的推播訂閱裝置，請先開啟背景推播");
}

TEST_F(SelfPush, SeenMarkIsStoredAndAnswered) {
  const json seen = post("/api/self/notifications/seen", "");
  EXPECT_EQ(seen["ok"], true);
  EXPECT_EQ(seen["seen_at"], one("SELECT value FROM auth_account_prefs WHERE key='last_seen_notify_at'"));
  // 19 characters is the length of a date and time to the second, as in "2027-01-04 10:00:00".
  EXPECT_EQ(seen["seen_at"].get<std::string>().size(), 19u);
}

}  // namespace
}  // namespace veko::web
