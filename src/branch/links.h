// The head office's open branch links (`branch_links`): one entry per linked
// branch, written to by any request thread through the link's writer and
// answered through its pending reply channels. An entry's writer and pending map
// are shared, so a request in flight outlives a replaced or removed entry.
// Thread-safety: the registry, each writer and each pending map have their own
// mutex; a waiting request holds none of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace veko::branch {

// Writes one whole encoded frame to the link's socket.
struct LinkWriter {
  std::mutex mutex;
  std::function<Result<void>(std::string_view frame)> write;
};

// One relayed request's answer: the reply text, or closed when the link ended.
class ReplyChannel {
 public:
  void deliver(std::string reply);
  void close();
  // The reply; nothing when the channel closed or the deadline passed (`closed`
  // tells them apart).
  std::optional<std::string> wait_until(std::chrono::steady_clock::time_point deadline, bool& closed);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> reply_;
  bool closed_ = false;
};

class PendingReplies {
 public:
  void insert(std::uint64_t id, std::shared_ptr<ReplyChannel> channel);
  std::shared_ptr<ReplyChannel> take(std::uint64_t id);
  // Closes every channel still waiting.
  void close_all();

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<ReplyChannel>> channels_;
};

struct BranchLink {
  std::shared_ptr<LinkWriter> writer;
  std::shared_ptr<PendingReplies> pending;
  std::shared_ptr<std::atomic<bool>> close;
  std::uint64_t number = 0;
  std::int64_t online_since = 0;
  std::string app_version;
};

// Replaces the branch's entry.
void insert_branch_link(std::int64_t branch_id, BranchLink link);
// Removes the entry only while it still carries `number`.
void remove_branch_link(std::int64_t branch_id, std::uint64_t number);
std::optional<BranchLink> find_branch_link(std::int64_t branch_id);
// Sets the close flag; the link loop ends within one read timeout.
void kick_branch_link(std::int64_t branch_id);

std::uint64_t next_link_number();
std::uint64_t next_relay_id();

// A place among the 200 open branch links; false when all are taken.
bool take_branch_link_place();
void release_branch_link_place();
inline constexpr int kMaxBranchLinks = 200;

}  // namespace veko::branch
