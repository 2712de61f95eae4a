// The branch host's side of the branch link: the reconnect loop that keeps one
// WebSocket link to the head office, the session on that link, and the relayed
// controller exchanges it carries out (at most 64 at once, one thread each).
// Thread-safety: one loop thread; relay workers only queue their replies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "branch/branch_host.h"
#include "core/json_strict.h"

namespace veko::branch {

// Replies of finished relay workers, waiting for the loop to write them.
struct RelayQueue {
  std::mutex mutex;
  std::deque<std::string> replies;
  std::atomic<int> in_flight{0};
};
inline constexpr int kMaxRelays = 64;

// Handles one "x" message: a refusal to send at once, or nothing when a worker
// took the job (it queues its reply).
std::optional<std::string> start_relayed_exchange(const OrderedJson& message, std::shared_ptr<RelayQueue> queue);

struct SessionFailed {
  std::string text;
};
struct SessionRefused {
  std::string text;
};
struct SessionStopped {};
using SessionEnd = std::variant<SessionFailed, SessionRefused, SessionStopped>;

SessionEnd branch_host_session(const std::string& database_path, const HostState& state);

// The wait after a failed link: 1 after none or after a link of a minute or more,
// else twice the last, at most 60.
std::int64_t next_backoff(std::int64_t previous, std::chrono::seconds lasted);

// Sleeps in steps of 200 ms on the process clock until `seconds` passed or the
// wake flag was set (and clears it).
void wait_or_wake(std::int64_t seconds);

// Never returns.
void run_branch_host(std::string database_path);

}  // namespace veko::branch
