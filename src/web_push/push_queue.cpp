#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/open.h"
#include "web_push/deliver.h"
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
    for (const auto& s : *subscriptions) (void)push_to_subscription(*conn, s, payload, *keys, subject, std::chrono::seconds(2));
  }
}

}  // namespace veko::web_push
