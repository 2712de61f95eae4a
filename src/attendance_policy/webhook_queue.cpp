/*
 * Hands request notifications from the calling thread to a background worker. The enqueue step
 * reads the settings, builds the finished document and offers a job; the worker posts it and
 * records the outcome over its own database connection. The first job creates the queue, and a
 * started flag lets the idle check avoid creating it.
 */
#include "attendance_policy/webhook_queue.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "attendance_policy/webhook.h"
#include "clock/clock.h"
#include "core/bounded_queue.h"
#include "core/text_units.h"
#include "db/open.h"
#include "db/settings.h"

namespace veko::attendance_policy {
namespace {

using WebhookQueue = BoundedQueue<WebhookJob>;

// A job can hold the worker for about 15 s: two posts limited to 5 s each and the pause between
// them.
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

std::atomic<bool> g_started{false};

WebhookQueue& started_queue() {
  static const std::shared_ptr<WebhookQueue> queue = [] {
    auto q = start_worker_queue<WebhookJob>(kWebhookQueueSlots, [](const WebhookJob& job) { deliver(job); });
    g_started = true;
    return q;
  }();
  return *queue;
}

bool notifications_on(db::Connection& conn, std::string_view event) {
  // Both switches are on unless the setting is exactly "0", so an unset or unreadable one still
  // notifies.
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
  // The document is built here, so its timestamp is the time of queueing, not of delivery.
  WebhookJob job{db_path, address, webhook_message(event, title, message), std::string(title)};
  if (!started_queue().offer(job)) (void)record_notify_error(*conn, job.title, "通知佇列已滿，這則未送出");
}

}  // namespace veko::attendance_policy
