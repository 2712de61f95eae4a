/*
 * Tests the push sender from its parts up to the queue. Base64url decoding, endpoint checks,
 * payload encryption and the VAPID keys and header are checked directly. The Delivery tests then
 * send whole messages to a loopback push service that verifies and decrypts them, and read the
 * outcome from the subscription row. Retry pauses run on the fake clock, and the queue test holds
 * the service's answer to keep the worker busy.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "push_fixture.h"
#include "web_push/endpoint.h"
#include "web_push/payload.h"
#include "web_push/request_push.h"
#include "web_push/vapid.h"

namespace veko::web_push {
namespace {

using namespace std::chrono_literals;

// Folds a result into one string, with "!" marking a refusal, so the tables need a single column
// for both outcomes.
std::string text(const Result<std::string>& r) { return r ? *r : "!" + r.error().message; }

TEST(Base64url, StrictAlphabetOptionalPadding) {
  // "-_8" stands for the values 62, 63 and 60, whose first 16 bits are FB FF. A lone "Q" carries 6
  // bits, too few for a byte. Padding may be left out, but a third "=" is an invalid character.
  struct Case {
    const char* in;
    const char* out;  // "!" and the message for a refusal
  } cases[] = {
      {"QQ", "A"}, {"QQ==", "A"}, {"-_8", "\xfb\xff"}, {"Q", "!Base64url 格式無效"},
      {"Q*Q", "!Base64url 包含無效字元"}, {"Q+Q", "!Base64url 包含無效字元"}, {"QQ===", "!Base64url 包含無效字元"},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.in);
    EXPECT_EQ(r ? std::string(r->begin(), r->end()) : "!" + r.error().message, c.out) << c.in;
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(CheckPushEndpoint, EachRuleWithItsMessage) {
  // The long address is 18 + 1007 = 1025 bytes. Blanks at the ends are trimmed but one inside is
  // refused. LOCALHOST. shows that neither capitals nor a final dot hide a local name, and 0x7f.1
  // is a spelling some resolvers read as 127.0.0.1.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  https://fcm.googleapis.com/fcm/send/abc  ", "https://fcm.googleapis.com/fcm/send/abc"},
      {"https://push.example.test:8443/x", "https://push.example.test:8443/x"},
      {"https://8.8.8.8/x", "https://8.8.8.8/x"},
      {"", "!推播端點格式無效或超過長度上限"},
      {"https://a.example/" + std::string(1007, 'x'), "!推播端點格式無效或超過長度上限"},
      {"https://a.example/a b", "!推播端點格式無效或超過長度上限"},
      {"push.example.test/x", "!推播端點網址格式無效"},
      {"http://push.example.test/x", "!推播端點必須使用 https://"},
      {"https:///x", "!推播端點缺少主機名稱"},
      {"https://user:pw@push.example.test/x", "!推播端點不可包含帳號密碼欄位"},
      {"https://printer.local/x", "!推播端點不可指向本機或內部網域名稱"},
      {"https://LOCALHOST./x", "!推播端點不可指向本機或內部網域名稱"},
      {"https://192.168.1.5/x", "!推播端點不可指向本機、私有或保留 IP 位址"},
      {"https://[::1]/x", "!推播端點不可指向本機、私有或保留 IP 位址"},
      {"https://0x7f.1/x", "!推播端點主機名稱不可為非標準數字 IP 格式"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(check_push_endpoint(c.in)), c.out) << c.in;
}

TEST(EncryptPushPayload, SizesAndKeyChecks) {
  // Plays the browser here: only its subscription keys are used, nothing is sent.
  test::PushServiceStandIn browser;
  auto key = base64url_decode(browser.p256dh());
  auto auth = base64url_decode(browser.auth());
  ASSERT_TRUE(key && auth);
  const std::string k(key->begin(), key->end()), a(auth->begin(), auth->end());
  auto full = encrypt_push_payload(k, a, std::string(3000, 'p'));
  ASSERT_TRUE(full) << full.error().message;
  // The overhead is 103 bytes: an 86-byte header (16 salt, 4 record size, 1 key length, 65 public
  // key), 1 delimiter and a 16-byte tag. 3000 is the longest text accepted.
  EXPECT_EQ(full->size(), 3103u);
  EXPECT_EQ(text(encrypt_push_payload(k, a, std::string(3001, 'p'))), "!推播內容過長");
  std::string compressed = k;
  // The length stays 65, so it is the first byte alone, the mark of a compressed point, that gets
  // refused.
  compressed[0] = 0x03;
  EXPECT_EQ(text(encrypt_push_payload(compressed, a, "x")), "!訂閱公鑰必須為 65 位元組未壓縮 P-256 公鑰");
  EXPECT_EQ(text(encrypt_push_payload(k, a.substr(0, 15), "x")), "!訂閱驗證密鑰必須為 16 位元組");
  std::string off_curve = k;
  // Flips one bit of the Y coordinate. Length and first byte still look right, so the fault
  // surfaces only in the key agreement.
  off_curve[40] ^= 1;
  EXPECT_EQ(text(encrypt_push_payload(off_curve, a, "x")), "!ECDH 金鑰協商失敗（訂閱公鑰無效）");
}

class Vapid : public PushFixture {};

TEST_F(Vapid, MadeOnceKeptThenReplacedWhenDamaged) {
  auto first = vapid_keys(*conn);
  ASSERT_TRUE(first) << first.error().message;
  auto again = vapid_keys(*conn);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, first->public_key);
  EXPECT_EQ(again->pkcs8, first->pkcs8);
  // Another valid point that does not belong to the stored private key.
  ASSERT_TRUE(conn->execute("UPDATE app_settings SET value=?1 WHERE key='web_push_vapid_public'", service.p256dh()));
  auto replaced = vapid_keys(*conn);
  ASSERT_TRUE(replaced);
  // Both halves must change: a pair that does not match is replaced whole, not patched by deriving
  // the public key again.
  EXPECT_NE(replaced->public_key, first->public_key);
  EXPECT_NE(replaced->pkcs8, first->pkcs8);
  auto stored = conn->query_value<std::string>("SELECT value FROM app_settings WHERE key='web_push_vapid_public'");
  EXPECT_EQ(stored.value_or(""), replaced->public_key);
}

TEST_F(Vapid, AudienceNamesOnlyAPortThatIsNotTheDefault) {
  auto keys = vapid_keys(*conn);
  ASSERT_TRUE(keys);
  // Takes the token between "vapid t=" (8 characters) and ", k=", decodes the claims between its
  // two dots and returns the audience. The expiry is the given time plus 43,200 seconds, or 12
  // hours.
  auto audience = [&](const std::string& endpoint) {
    auto value = vapid_authorization(endpoint, *keys, "mailto:a@example.test", 1'800'000'000);
    if (!value) return "!" + value.error().message;
    const std::string token = value->substr(8, value->find(", k=") - 8);
    const auto dot1 = token.find('.');
    auto claims = base64url_decode(token.substr(dot1 + 1, token.rfind('.') - dot1 - 1));
    auto j = nlohmann::json::parse(std::string(claims->begin(), claims->end()));
    EXPECT_EQ(j["exp"], 1'800'043'200);
    return j["aud"].get<std::string>();
  };
  EXPECT_EQ(audience("https://push.example.test:8443/a/b"), "https://push.example.test:8443");
  EXPECT_EQ(audience("https://push.example.test:443/a/b"), "https://push.example.test");
  EXPECT_EQ(audience("https:/no-host"), "!推播端點網址無效");
}

class Delivery : public PushFixture {
 protected:
  void SetUp() override {
    PushFixture::SetUp();
    account(7);
  }
  PushMessage message() { return {db_path, {7}, "待簽核提醒", "您有 1 筆請假申請待簽核", "/self#approvals", "veko-apv-leave-1-s1"}; }
};

TEST_F(Delivery, SignedEncryptedAndMarkedUsed) {
  const auto id = subscribe(7, "sub/one");
  deliver_push_message(message());
  ASSERT_EQ(service.deliveries().size(), 1u);
  const auto d = service.deliveries()[0];
  EXPECT_EQ(d.path, "/sub/one");
  EXPECT_EQ(d.vapid_problem, "");
  EXPECT_EQ(d.audience, "https://push.example.test");
  EXPECT_EQ(d.subject, kVapidContact);
  // Signing time comes from the fake clock, so the expiry can be compared exactly.
  EXPECT_EQ(d.exp, fake.now_unix_seconds() + 43200);
  EXPECT_EQ(d.public_key, vapid_keys(*conn)->public_key);
  EXPECT_EQ(d.decrypt_problem, "");
  // The keys are sorted, and neither the database path nor the account ids leave the machine.
  EXPECT_EQ(d.plaintext, R"({"body":"您有 1 筆請假申請待簽核","tag":"veko-apv-leave-1-s1","title":"待簽核提醒","url":"/self#approvals"})");
  EXPECT_EQ(d.body_size, d.plaintext.size() + 103);
  EXPECT_EQ(d.content_encoding, "aes128gcm");
  EXPECT_EQ(d.content_type, "application/octet-stream");
  EXPECT_EQ(d.ttl, "86400");
  EXPECT_EQ(d.urgency, "normal");
  // An accepted delivery sets the time of last use and leaves the error empty.
  EXPECT_EQ(row_state(id), "used|");
}

TEST_F(Delivery, OutcomesOnTheSubscriptionRow) {
  // 503 and 429 are tried once more after a 2 second pause; 404 and 410 delete the subscription;
  // 403 keeps it and records the error without a second try.
  struct Case {
    const char* what;
    std::vector<int> script;
    std::size_t attempts;
    std::chrono::milliseconds paused;
    std::string row;
  } cases[] = {
      {"503 twice", {503, 503}, 2, 2s, "unused|推播服務回應 HTTP 503"},
      {"429 then accepted", {429, 201}, 2, 2s, "used|"},
      {"gone", {410}, 1, 0s, "gone"},
      {"not found", {404}, 1, 0s, "gone"},
      {"refused without repeat", {403}, 1, 0s, "unused|推播服務回應 HTTP 403"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each round has a single subscription, because the loop empties the table at its end;
    // otherwise a kept row would add attempts to the next case.
    const auto id = subscribe(7, "sub/" + std::to_string(++n));
    const auto before = service.deliveries().size();
    const auto t0 = fake.steady_now();
    service.script(c.script);
    deliver_push_message(message());
    EXPECT_EQ(service.deliveries().size() - before, c.attempts) << c.what;
    EXPECT_EQ(fake.steady_now() - t0, c.paused) << c.what;
    EXPECT_EQ(row_state(id), c.row) << c.what;
    (void)conn->execute("DELETE FROM auth_push_subscriptions");
  }
}

TEST_F(Delivery, UndecodableKeysRemoveTheRowAndOthersStillGetTheirs) {
  const auto good = subscribe(7, "sub/good");
  // The "*" is outside the alphabet, so this key can never be used and its row is removed, unlike
  // one whose delivery merely failed.
  const auto bad = subscribe(7, "sub/bad", "not*base64");
  deliver_push_message(message());
  EXPECT_EQ(row_state(bad), "gone");
  EXPECT_EQ(row_state(good), "used|");
  EXPECT_EQ(service.deliveries().size(), 1u);
}

TEST_F(Delivery, DisabledAccountGetsNothing) {
  account(8, false);
  subscribe(8, "sub/disabled");
  // The message names the disabled account outright and a subscription exists, so it is the
  // delivery step that has to leave it out.
  deliver_push_message({db_path, {8}, "t", "b", "/", "x"});
  EXPECT_TRUE(service.deliveries().empty());
}

TEST_F(Delivery, NameThatResolvesToLoopbackIsNeverContacted) {
  auto keys = vapid_keys(*conn);
  ASSERT_TRUE(keys);
  auto sent = send_web_push_checked("https://evil.example.test/sub", "vapid t=x, k=y", "body");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message.starts_with("Web Push 連線失敗：")) << sent.error().message;
  EXPECT_NE(sent.error().message.find("推播端點目標位址不允許（127.0.0.1）"), std::string::npos) << sent.error().message;
  auto refused = send_web_push_checked("https://10.0.0.1/sub", "vapid t=x, k=y", "body");
  EXPECT_EQ(refused ? "" : refused.error().message, "推播端點不可指向本機、私有或保留 IP 位址");
  EXPECT_TRUE(service.deliveries().empty());
}

TEST_F(Delivery, QueueDropsThe129thWhileTheWorkerIsBusy) {
  subscribe(7, "sub/queue");
  // Holds back the answer so that the worker stays in its first delivery and cannot drain the
  // queue. That message no longer takes a slot, so all kPushQueueSlots are free for the loop and
  // the next offer is refused.
  service.hold(true);
  ASSERT_TRUE(offer_push_message(message()));
  ASSERT_TRUE(service.wait_for(1));  // the worker is inside its one delivery
  account(9);                        // no subscription: the rest deliver nothing
  for (std::size_t i = 0; i < kPushQueueSlots; ++i)
    ASSERT_TRUE(offer_push_message({db_path, {9}, "t", "b", "/", std::to_string(i)})) << i;
  EXPECT_FALSE(offer_push_message({db_path, {9}, "t", "b", "/", "129th"}));
  service.hold(false);
  while (!push_queue_idle()) std::this_thread::yield();
  EXPECT_EQ(service.deliveries().size(), 1u);
  // A full queue loses only the message that was refused; once drained it accepts again. The wait
  // that follows keeps the worker from using the database while the fixture is torn down.
  EXPECT_TRUE(offer_push_message({db_path, {9}, "t", "b", "/", "after"}));
  while (!push_queue_idle()) std::this_thread::yield();
}

}  // namespace
}  // namespace veko::web_push
