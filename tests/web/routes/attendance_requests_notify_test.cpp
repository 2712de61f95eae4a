// Notifications of the request routes: each filing and review reaches the
// webhook receiver (a loopback peer behind a public name) with its event and
// title after the commit; the review switch stops review messages; a full
// queue never fails the request and leaves its note as the last error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "attendance_policy/webhook_queue.h"
#include "platform/http_client.h"
#include "support/http/scripted_peer.h"
#include "web/routes/request_routes_fixture.h"

namespace veko::test {
namespace {

using namespace std::chrono_literals;

// Points outbound webhooks at a scripted peer on this machine. The name table resolves the hook
// host to a public address, the connector then swaps whatever address was chosen for the peer's
// loopback port, and the peer keeps the requests that the tests read back.
class NotifyRoutes : public RequestRoutes {
 protected:
  void SetUp() override {
    platform::set_test_name_table([](const std::string& host, platform::IpFamily) -> Result<std::vector<std::string>> {
      if (host == "hooks.example.com") return std::vector<std::string>{"93.184.216.34"};
      return fail("unknown host");
    });
    // Ignores the address and port it is handed. It captures this, so TearDown has to clear it
    // before the fixture is gone.
    platform::set_test_connector([this](const std::string&, std::uint16_t) {
      return std::optional<std::pair<std::string, std::uint16_t>>({"127.0.0.1", peer_.port()});
    });
    person(1);
    exec("INSERT INTO app_settings(key,value) VALUES('attendance_notify_webhook_url','http://hooks.example.com/in');");
  }
  void TearDown() override {
    // Order matters: a reply still held by hold_ would keep the queue busy until the wait ran out,
    // and a delivery still running needs the name table and connector, so both are cleared only
    // after the wait.
    release_ = true;
    wait_until([] { return attendance_policy::webhook_queue_idle(); });
    platform::set_test_name_table({});
    platform::set_test_connector({});
  }
  static void wait_until(const std::function<bool()>& done) {
    // On timeout this returns without failing, so callers have to check the state themselves
    // afterwards.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  }
  // (event, title, message) of every message received so far.
  std::vector<std::array<std::string, 3>> received() {
    std::vector<std::array<std::string, 3>> out;
    for (const auto& r : peer_.requests()) {
      auto j = nlohmann::json::parse(r.body);
      out.push_back({j["event"].get<std::string>(), j["title"].get<std::string>(), j["message"].get<std::string>()});
    }
    return out;
  }
  int file_leave(const std::string& day) {
    auto j = send(employee_, "/api/attendance/leave/create",
                  fmt::format("user_no=1&start_date={0}&end_date={0}&leave_type=sick&duration_kind=full_day&reason=看診",
                              day));
    EXPECT_EQ(j["ok"], true) << j.dump();
    // Returns 0 when the answer carries no id.
    return j.value("id", 0);
  }
  // Declared ahead of peer_, whose handler reads them, so they are built before it and destroyed
  // after it.
  std::atomic<bool> hold_{false}, release_{false};
  ScriptedPeer peer_{[this](const PeerRequest&) {
    while (hold_ && !release_) std::this_thread::sleep_for(2ms);
    return PeerReply::http(200, "");
  }};
  SignedClient employee_ = account("emp1", {}, 1);
  SignedClient clerk_ = account("clerk", {"attendance"});
};

TEST_F(NotifyRoutes, FilingsAndReviewsReachTheReceiver) {
  const int id = file_leave("2027-01-04");
  send(clerk_, "/api/attendance/leave/review", fmt::format("id={}&decision=approved", id));
  wait_until([&] { return peer_.request_count() >= 2; });
  const auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0], "leave_submit");
  EXPECT_EQ(got[0][1], "新請假申請");
  EXPECT_EQ(got[0][2], fmt::format("人員 #1 申請 2027-01-04～2027-01-04 病假（申請編號 #{}）", id));
  EXPECT_EQ(got[1][0], "leave_review");
  EXPECT_EQ(got[1][1], "請假申請審核結果");
  EXPECT_EQ(got[1][2], fmt::format("請假申請 #{} 已由 clerk 核准", id));

  // From here a filing still sends its message but a review sends none, so the total grows from
  // two to three, not four.
  exec("INSERT INTO app_settings(key,value) VALUES('attendance_notify_on_review','0');");
  const int second = file_leave("2027-01-05");
  send(clerk_, "/api/attendance/leave/review", fmt::format("id={}&decision=rejected&note=不准", second));
  // Waiting for the idle queue as well gives a wrongly queued review message time to arrive; on
  // the count alone the size check could pass too early.
  wait_until([&] { return peer_.request_count() >= 3 && attendance_policy::webhook_queue_idle(); });
  const auto after = received();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2][0], "leave_submit");
}

TEST_F(NotifyRoutes, AFullQueueStillFilesAndKeepsTheLastError) {
  hold_ = true;
  attendance_policy::enqueue_request_notification(server_.database_path(), "leave_submit", "held", "0");
  // Once the peer holds the first message it no longer takes up a slot, so the loop below can fill
  // all kWebhookQueueSlots places and the filing after it finds none free.
  wait_until([&] { return peer_.request_count() >= 1; });
  ASSERT_EQ(peer_.request_count(), 1u);
  for (std::size_t i = 0; i < attendance_policy::kWebhookQueueSlots; ++i)
    attendance_policy::enqueue_request_notification(server_.database_path(), "leave_submit", "t", std::to_string(i));
  const int id = file_leave("2027-01-04");
  EXPECT_EQ(one(fmt::format("SELECT status FROM attendance_leave_requests WHERE id={}", id)), "pending");
  const std::string last = one("SELECT value FROM app_settings WHERE key='attendance_notify_last_error'");
  EXPECT_TRUE(last.ends_with("「新請假申請」通知佇列已滿，這則未送出")) << last;
}

}  // namespace
}  // namespace veko::test
