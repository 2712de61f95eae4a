#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/base64.h"
#include "db/open.h"
#include "web_push/payload.h"
#include "web_push/request_push.h"
#include "web_push/send.h"
#include "web_push/vapid.h"

namespace veko::web_push {
namespace {

class PushQueue {
 public:
  bool offer(PushMessage m) {
    std::lock_guard lock(mu_);
    if (messages_.size() >= kPushQueueSlots) return false;
    messages_.push_back(std::move(m));
    cv_.notify_one();
    return true;
  }

  PushMessage take() {
    std::unique_lock lock(mu_);
    busy_ = false;
    cv_.wait(lock, [&] { return !messages_.empty(); });
    busy_ = true;
    PushMessage m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  bool idle() {
    std::lock_guard lock(mu_);
    return messages_.empty() && !busy_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PushMessage> messages_;
  bool busy_ = false;
};

std::atomic<bool> g_started{false};

// The worker holds its own share, so the queue outlives the statics at exit.
PushQueue& started_queue() {
  static const std::shared_ptr<PushQueue> queue = [] {
    auto q = std::make_shared<PushQueue>();
    std::thread([q] {
      while (true) deliver_push_message(q->take());
    }).detach();
    g_started = true;
    return q;
  }();
  return *queue;
}

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

bool worth_repeating(const Result<long>& sent) { return !sent || *sent == 429 || *sent >= 500; }

void deliver_to(db::Connection& conn, const PushSubscription& s, const std::string& payload, const VapidKeys& keys,
                const std::string& subject) {
  constexpr std::string_view kRemove = "DELETE FROM auth_push_subscriptions WHERE id=?1";
  constexpr std::string_view kError = "UPDATE auth_push_subscriptions SET last_error=?2 WHERE id=?1";
  auto p256dh = base64url_decode(s.p256dh);
  auto auth = base64url_decode(s.auth);
  if (!p256dh || !auth) {
    (void)conn.execute(kRemove, s.id);
    return;
  }
  auto body = encrypt_push_payload(text_of(*p256dh), text_of(*auth), payload);
  if (!body) {
    (void)conn.execute(kError, s.id, body.error().message);
    return;
  }
  auto authorization = vapid_authorization(s.endpoint, keys, subject, clock().now_unix_seconds());
  if (!authorization) {
    (void)conn.execute(kError, s.id, authorization.error().message);
    return;
  }
  auto sent = send_web_push_checked(s.endpoint, *authorization, *body);
  if (worth_repeating(sent)) {
    clock().sleep_for(std::chrono::seconds(2));
    sent = send_web_push_checked(s.endpoint, *authorization, *body);
  }
  if (!sent) {
    (void)conn.execute(kError, s.id, sent.error().message);
  } else if (*sent >= 200 && *sent <= 299) {
    (void)conn.execute(
        "UPDATE auth_push_subscriptions SET last_used_at=datetime('now','+8 hours'),last_error='' WHERE id=?1", s.id);
  } else if (*sent == 404 || *sent == 410) {
    (void)conn.execute(kRemove, s.id);
  } else {
    (void)conn.execute(kError, s.id, fmt::format("推播服務回應 HTTP {}", *sent));
  }
}

}  // namespace

bool offer_push_message(PushMessage message) { return started_queue().offer(std::move(message)); }

bool push_queue_idle() { return !g_started || started_queue().idle(); }

void deliver_push_message(const PushMessage& message) {
  auto conn = db::open_database(message.db_path);
  if (!conn) return;
  auto keys = vapid_keys(*conn);
  if (!keys) return;
  const std::string subject = vapid_jwt_subject(*conn);
  const nlohmann::ordered_json doc = {
      {"body", message.body}, {"tag", message.tag}, {"title", message.title}, {"url", message.url}};
  const std::string payload = doc.dump();
  for (std::int64_t account : message.accounts) {
    auto subscriptions = account_push_subscriptions(*conn, account, "");
    if (!subscriptions) continue;
    for (const auto& s : *subscriptions) deliver_to(*conn, s, payload, *keys, subject);
  }
}

}  // namespace veko::web_push
