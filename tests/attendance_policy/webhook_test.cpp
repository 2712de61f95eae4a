// The attendance webhook: URL rules, delivery to a loopback receiver behind a
// public name, the message document and the bounded queue.
#include "attendance_policy/webhook.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "attendance_policy/webhook_queue.h"
#include "db/open.h"
#include "db/settings.h"
#include "platform/http_client.h"
#include "support/fake_clock.h"
#include "support/http/scripted_peer.h"
#include "support/temp_dir.h"

namespace veko::attendance_policy {
namespace {

using namespace std::chrono_literals;
using test::PeerReply;
using test::PeerRequest;
using test::ScriptedPeer;

TEST(WebhookUrl, Rules) {
  struct Case {
    std::string url, result;
  } cases[] = {
      {"  https://hooks.example.com/x?a=1  ", "https://hooks.example.com/x?a=1"},
      {"http://93.184.216.34:8080/x", "http://93.184.216.34:8080/x"},
      {"HTTPS://Chat.Example.com./in", "HTTPS://Chat.Example.com./in"},
      {"   ", "!尚未設定 Webhook URL"},
      {"https://hooks.example.com/a b", "!Webhook URL 不可超過 500 字元且不可包含空白或控制字元"},
      {"https://hooks.example.com/" + std::string(480, 'a'), "!Webhook URL 不可超過 500 字元且不可包含空白或控制字元"},
      {"hooks.example.com/x", "!Webhook URL 格式無效"},
      {"ftp://hooks.example.com/", "!Webhook URL 需以 http:// 或 https:// 開頭"},
      {"https:hooks.example.com", "!Webhook URL 缺少主機名稱"},
      {"https:///x", "!Webhook URL 缺少主機名稱"},
      {"https://u:p@hooks.example.com/", "!Webhook URL 不可包含帳號密碼欄位"},
      {"http://LOCALHOST:8080/", "!Webhook URL 不可指向本機或內部網域名稱"},
      {"http://printer.local/", "!Webhook URL 不可指向本機或內部網域名稱"},
      {"http://metadata.internal/", "!Webhook URL 不可指向本機或內部網域名稱"},
      {"http://169.254.169.254/latest", "!Webhook URL 不可指向本機、私有或保留 IP 位址"},
      {"http://[::1]:9000/", "!Webhook URL 不可指向本機、私有或保留 IP 位址"},
      {"http://10.0.0.8/", "!Webhook URL 不可指向本機、私有或保留 IP 位址"},
      {"http://[::ffff:127.0.0.1]/", "!Webhook URL 不可指向本機、私有或保留 IP 位址"},
      {"http://127.1/", "!Webhook URL 主機名稱不可為非標準數字 IP 格式"},
      {"http://0x7F.0.0.1/", "!Webhook URL 主機名稱不可為非標準數字 IP 格式"},
      {"http://2130706433/", "!Webhook URL 主機名稱不可為非標準數字 IP 格式"},
      {"http://[hooks]/", "!Webhook URL 格式無效"},
  };
  for (const auto& c : cases) {
    auto r = validate_webhook_url(c.url);
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message, c.result.substr(1)) << c.url;
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message;
      EXPECT_EQ(*r, c.result);
    }
  }
}

// Public names for the tests, all led to the receiver on 127.0.0.1.
class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces name lookup, so no real DNS is asked. Names outside the table fail to resolve.
    platform::set_test_name_table([](const std::string& host, platform::IpFamily) -> Result<std::vector<std::string>> {
      if (host == "hooks.example.com") return std::vector<std::string>{"93.184.216.34"};
      // One public and one private address, for the case where a single bad answer must block the
      // post.
      if (host == "mixed.example.com") return std::vector<std::string>{"93.184.216.35", "10.0.0.5"};
      return fail("unknown host");
    });
    // Sends each connection to the peer whatever address and port were asked for, which lets a URL
    // with port 8080 or none reach it.
    platform::set_test_connector([this](const std::string&, std::uint16_t) {
      return std::optional<std::pair<std::string, std::uint16_t>>({"127.0.0.1", peer.port()});
    });
  }
  // The hooks outlive the fixture, and the connector holds a pointer to it, so both must be
  // cleared before the peer is destroyed.
  void TearDown() override {
    platform::set_test_name_table({});
    platform::set_test_connector({});
  }
  // Atomic because the peer answers while the test thread waits inside the post. Declared before
  // the peer, whose handler reads it.
  std::atomic<int> status{204};
  // The status is read anew for each request, so a test can change it between posts. The Location
  // header goes with each reply and matters for 302.
  ScriptedPeer peer{[this](const PeerRequest&) {
    return PeerReply::http(status, "", "text/plain", {{"Location", "http://hooks.example.com/elsewhere"}});
  }};
};

TEST_F(Receiver, PostsTheDocumentWithItsKeysInOrder) {
  test::FakeClock fake(1798761600123);  // 2027-01-01T08:00:00.123+08:00
  ScopedClock scoped(fake);
  // The clock must be in place first, as the timestamp is taken here. The text and content keys
  // both hold the prefixed title, a newline and the message.
  const std::string doc = webhook_message("leave_submit", "新請假申請", "人員 #7 申請\n\"病假\"");
  EXPECT_EQ(doc,
            R"({"event":"leave_submit","title":"新請假申請","message":"人員 #7 申請\n\"病假\"",)"
            R"("text":"[Veko Roveva] 新請假申請\n人員 #7 申請\n\"病假\"","content":"[Veko Roveva] 新請假申請\n人員 #7 申請\n\"病假\"",)"
            R"("timestamp":"2027-01-01T08:00:00.123+08:00"})");
  auto sent = post_webhook("http://hooks.example.com:8080/in", doc);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, 204);
  auto log = peer.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/in");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  // The body must arrive byte for byte, since the key order is part of what is checked.
  EXPECT_EQ(log[0].body, doc);
}

TEST_F(Receiver, RedirectsErrorsAndPrivateResolutionsFail) {
  status = 302;
  auto r = post_webhook("http://hooks.example.com/in", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Webhook 不可使用 HTTP 重導向（HTTP 302）");
  // The Location leads back to this same peer, so a followed redirect would show up as a second
  // request.
  EXPECT_EQ(peer.request_count(), 1u);  // the Location is never asked
  EXPECT_EQ(peer.requests()[0].target, "/in");

  status = 404;
  r = post_webhook("http://hooks.example.com/in", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Webhook 發送失敗：http status: 404");

  // The peer would now answer with success, so the failure below has to come from the address
  // check.
  status = 200;
  r = post_webhook("http://mixed.example.com/in", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Webhook 發送失敗：io: Webhook 目標位址不允許（10.0.0.5）");
  // The count is still the two from 302 and 404, so nothing was sent, not even to the public
  // address of the pair.
  EXPECT_EQ(peer.request_count(), 2u);

  // post_webhook applies the URL rules itself, so a caller cannot skip them.
  r = post_webhook("http://127.1/in", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Webhook URL 主機名稱不可為非標準數字 IP 格式");
}

TEST_F(Receiver, SendingNowRecordsTheLastError) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  test::FakeClock fake(1798761600000);
  ScopedClock scoped(fake);
  status = 500;
  EXPECT_FALSE(send_webhook_now(*conn, "http://hooks.example.com/in", "test", "Veko Roveva 推播測試", "m"));
  // The stored text joins the local time, the title and the error, which is why the clock is
  // fixed.
  EXPECT_EQ(db::read_setting(*conn, "attendance_notify_last_error").value(),
            "2027-01-01 08:00「Veko Roveva 推播測試」Webhook 發送失敗：http status: 500");
  status = 200;
  EXPECT_EQ(send_webhook_now(*conn, "http://hooks.example.com/in", "test", "t", "m").value(), 200);
  // Success leaves the setting present but empty, so an old error does not linger.
  EXPECT_EQ(db::read_setting(*conn, "attendance_notify_last_error").value(), "");
}

TEST_F(Receiver, FullQueueRefusesTheNextAndDeliversTheWaiting) {
  test::TempDir dir;
  const std::string path = dir.file("t.db");
  auto conn = db::open_database(path);
  ASSERT_TRUE(conn) << conn.error().message;
  // The blanks around the stored URL are deliberate; delivery has to work all the same.
  ASSERT_TRUE(db::write_setting(*conn, "attendance_notify_webhook_url", " http://hooks.example.com/q "));
  // Turns off review notices, so the leave_review message below must not reach the peer.
  ASSERT_TRUE(db::write_setting(*conn, "attendance_notify_on_review", "0"));

  enqueue_request_notification(path, "leave_review", "請假申請審核結果", "off by the switch");
  std::atomic<bool> release{false};
  // Holds the first delivery open until release is set, which keeps later messages waiting in the
  // queue.
  peer.set_handler([&](const PeerRequest&) {
    while (!release) std::this_thread::sleep_for(2ms);
    return PeerReply::http(200, "");
  });
  enqueue_request_notification(path, "leave_submit", "held", "0");
  // One deadline bounds all the waits below, so a stuck queue fails the test instead of hanging
  // it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (peer.request_count() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // The first message must have left the queue before it is filled. Otherwise it would still take
  // a slot, and the last message of the loop would be refused.
  ASSERT_EQ(peer.request_count(), 1u);
  for (std::size_t i = 1; i <= kWebhookQueueSlots; ++i)
    enqueue_request_notification(path, "leave_submit", "新請假申請", std::to_string(i));
  enqueue_request_notification(path, "overtime_submit", "新加班申請", "one too many");
  // The refusal is recorded at once, while the first delivery is still held.
  auto last = db::read_setting(*conn, "attendance_notify_last_error").value().value_or("");
  // No fake clock is set here, so the leading time varies and just the end is compared.
  EXPECT_TRUE(last.ends_with("「新加班申請」通知佇列已滿，這則未送出")) << last;

  release = true;
  while (peer.request_count() < 1 + kWebhookQueueSlots && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  const auto log = peer.requests();
  ASSERT_EQ(log.size(), 1 + kWebhookQueueSlots);
  // Entry 0 is the held message, so log[i] must carry the number i.
  for (std::size_t i = 1; i < log.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(log[i].body).at("message"), std::to_string(i));  // in queue order
  for (const auto& r : log) EXPECT_EQ(r.body.find("off by the switch"), std::string::npos);
  while (!webhook_queue_idle() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // The peer logs a request before the sender has finished with the reply, hence the wait for an
  // idle queue. The later successes then clear the queue-full error.
  EXPECT_EQ(db::read_setting(*conn, "attendance_notify_last_error").value(), "");
}

}  // namespace
}  // namespace veko::attendance_policy
