// Web push about attendance requests: who hears of a change and in which words
// (an approver of a pending step, the applicant of a decision), the bounded
// queue of 128 messages and its one worker that delivers them.
// Thread-safety: queue_request_push may run on any request thread and never
// waits on the network; the queue and its worker start once, on first use, and
// live as long as the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::web_push {

struct PushMessage {
  std::string db_path;
  std::vector<std::int64_t> accounts;
  std::string title, body, url, tag;
};

inline constexpr std::size_t kPushQueueSlots = 128;

// What push_request_update does once the request routes changed a request of
// `kind` (submitted, advanced or decided by the actor's session): works out the
// messages here and queues them. Never reports an error.
void queue_request_push(const std::string& db_path, std::string_view kind, std::int64_t request_id,
                        std::int64_t actor_account_id);

// The messages a change calls for (at most two); empty on any failure.
std::vector<PushMessage> request_push_messages(db::Connection& conn, const std::string& db_path, std::string_view kind,
                                               std::int64_t request_id, std::int64_t actor_account_id);

// Non-blocking: false when the queue is full and the message was dropped.
bool offer_push_message(PushMessage message);
// Every subscription of every addressed account, once with one repeat.
void deliver_push_message(const PushMessage& message);
// Nothing waits and nothing is being delivered (tests wait for it).
bool push_queue_idle();

}  // namespace veko::web_push
