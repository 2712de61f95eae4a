// The queue of request notifications: submissions and reviews are offered to a
// bounded queue of 64 and posted by one worker, so the request that caused them
// never waits for the receiver. A failed post is tried once more after 5 s; the
// outcome lands in attendance_notify_last_error, nothing else is kept, and jobs
// still waiting at a restart are lost.
// Thread-safety: any thread may enqueue; the offer never blocks. The queue and
// its worker are made once, on first use, and live as long as the process.
#pragma once

#include <string>
#include <string_view>

namespace veko::attendance_policy {

struct WebhookJob {
  std::string db_path, url, body, title;
};

inline constexpr std::size_t kWebhookQueueSlots = 64;

// Never fails to its caller: a full queue is recorded as the last error.
void enqueue_request_notification(const std::string& db_path, std::string_view event, std::string_view title,
                                  std::string_view message);

// Nothing waits and no job is being delivered (tests wait for it before they end).
bool webhook_queue_idle();

}  // namespace veko::attendance_policy
