#include "attendance_policy/webhook_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "attendance_policy/webhook.h"
#include "clock/clock.h"
#include "core/text_units.h"
#include "db/open.h"
#include "db/settings.h"

namespace veko::attendance_policy {
namespace {

class WebhookQueue {
 public:
  bool offer(WebhookJob job) {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= kWebhookQueueSlots) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  WebhookJob take() {
    std::unique_lock lock(mu_);
    busy_ = false;
    cv_.wait(lock, [&] { return !jobs_.empty(); });
    busy_ = true;
    WebhookJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  bool idle() {
    std::lock_guard lock(mu_);
    return jobs_.empty() && !busy_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WebhookJob> jobs_;
  bool busy_ = false;
};

void deliver(const WebhookJob& job) {
  auto sent = post_webhook(job.url, job.body);
  if (!sent) {
    clock().sleep_for(std::chrono::seconds(5));
    sent = post_webhook(job.url, job.body);
    if (!sent) fmt::print(stderr, "attendance webhook notify error: {}\n", sent.error().message);
  }
  auto conn = db::open_database(job.db_path);
  if (!conn) return;
  (void)record_notify_error(*conn, job.title, sent ? std::nullopt : std::optional<std::string>(sent.error().message));
}

[[noreturn]] void webhook_worker(WebhookQueue& queue) {
  while (true) deliver(queue.take());
}

std::atomic<bool> g_started{false};

// The worker holds its own share, so the queue outlives the statics at exit.
WebhookQueue& started_queue() {
  static const std::shared_ptr<WebhookQueue> queue = [] {
    auto q = std::make_shared<WebhookQueue>();
    std::thread([q] { webhook_worker(*q); }).detach();
    g_started = true;
    return q;
  }();
  return *queue;
}

bool notifications_on(db::Connection& conn, std::string_view event) {
  const char* key = event.ends_with("_review") ? "attendance_notify_on_review" : "attendance_notify_on_submit";
  auto v = db::read_setting(conn, key);
  return !(v && *v && **v == "0");
}

}  // namespace

bool webhook_queue_idle() { return !g_started || started_queue().idle(); }

void enqueue_request_notification(const std::string& db_path, std::string_view event, std::string_view title,
                                  std::string_view message) {
  auto conn = db::open_database(db_path);
  if (!conn) return;
  auto url = db::read_setting(*conn, "attendance_notify_webhook_url");
  if (!url || !*url) return;
  const std::string address(trim_space(**url));
  if (address.empty() || !notifications_on(*conn, event)) return;
  WebhookJob job{db_path, address, webhook_message(event, title, message), std::string(title)};
  if (!started_queue().offer(job)) (void)record_notify_error(*conn, job.title, "通知佇列已滿，這則未送出");
}

}  // namespace veko::attendance_policy
