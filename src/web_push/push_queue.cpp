/*
 * Holds the process-wide push queue and the work its worker does per message. Offering a message
 * starts the queue on first use; the worker then calls deliver_push_message, which opens its own
 * database connection, loads the signing keys and sends one JSON payload to the subscriptions of
 * each account. Failures end quietly, as no caller is waiting for a result.
 */
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bounded_queue.h"
#include "db/open.h"
#include "web_push/deliver.h"
#include "web_push/request_push.h"
#include "web_push/send.h"
#include "web_push/vapid.h"

namespace veko::web_push {
namespace {

using PushQueue = BoundedQueue<PushMessage>;

std::atomic<bool> g_started{false};

PushQueue& started_queue() {
  static const std::shared_ptr<PushQueue> queue = [] {
    auto q = start_worker_queue<PushMessage>(kPushQueueSlots, [](const PushMessage& m) { deliver_push_message(m); });
    g_started = true;
    return q;
  }();
  return *queue;
}

}  // namespace

bool offer_push_message(PushMessage message) { return started_queue().offer(std::move(message)); }

// Tests g_started first, so that asking for idleness does not itself start the queue and worker.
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
    // The empty endpoint means no filter. A failed lookup skips this account and goes on with the
    // next.
    auto subscriptions = account_push_subscriptions(*conn, account, "");
    if (!subscriptions) continue;
    for (const auto& s : *subscriptions) (void)push_to_subscription(*conn, s, payload, *keys, subject, std::chrono::seconds(2));
  }
}

}  // namespace veko::web_push
