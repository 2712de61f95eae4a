/*
 * Keeps the process-wide table of open branch links and carries each reply from the thread that
 * receives it to the request waiting for it. A request puts a channel into the pending map under
 * its id and waits on it; whoever takes the channel by that id delivers the text, and closing the
 * map wakes those left without an answer.
 */
#include "branch/links.h"

namespace veko::branch {
namespace {

std::mutex registry_mutex;
std::map<std::int64_t, BranchLink>& registry() {
  static std::map<std::int64_t, BranchLink> links;
  return links;
}
std::atomic<std::uint64_t> link_numbers{0};
std::atomic<std::uint64_t> relay_ids{0};
std::atomic<int> open_links{0};

}  // namespace

void ReplyChannel::deliver(std::string reply) {
  {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  cv_.notify_all();
}

void ReplyChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> ReplyChannel::wait_until(std::chrono::steady_clock::time_point deadline, bool& closed) {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so a reply delivered before the wait began is not
  // lost. A reply that is present also wins over a close.
  cv_.wait_until(lock, deadline, [&] { return reply_.has_value() || closed_; });
  closed = closed_ && !reply_;
  return reply_;
}

void PendingReplies::insert(std::uint64_t id, std::shared_ptr<ReplyChannel> channel) {
  std::lock_guard lock(mutex_);
  channels_[id] = std::move(channel);
}

std::shared_ptr<ReplyChannel> PendingReplies::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return nullptr;
  auto channel = std::move(it->second);
  channels_.erase(it);
  return channel;
}

void PendingReplies::close_all() {
  std::map<std::uint64_t, std::shared_ptr<ReplyChannel>> left;
  {
    std::lock_guard lock(mutex_);
    // Swapping the map out lets the channels be closed without holding this mutex while taking
    // theirs.
    left.swap(channels_);
  }
  for (auto& [id, channel] : left) channel->close();
}

void insert_branch_link(std::int64_t branch_id, BranchLink link) {
  std::lock_guard lock(registry_mutex);
  registry()[branch_id] = std::move(link);
}

void remove_branch_link(std::int64_t branch_id, std::uint64_t number) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(branch_id);
  // If link 8 has replaced link 7 for a branch, the late cleanup of 7 finds number 8 and leaves
  // the new entry alone.
  if (it != registry().end() && it->second.number == number) registry().erase(it);
}

std::optional<BranchLink> find_branch_link(std::int64_t branch_id) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(branch_id);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

void kick_branch_link(std::int64_t branch_id) {
  std::lock_guard lock(registry_mutex);
  if (auto it = registry().find(branch_id); it != registry().end()) it->second.close->store(true);
}

std::uint64_t next_link_number() { return ++link_numbers; }
std::uint64_t next_relay_id() { return ++relay_ids; }

bool take_branch_link_place() {
  // Counting first and undoing on refusal keeps two threads from both taking the last place: with
  // 200 open, fetch_add returns 200 and the caller is refused.
  if (open_links.fetch_add(1) >= kMaxBranchLinks) {
    open_links.fetch_sub(1);
    return false;
  }
  return true;
}

void release_branch_link_place() { open_links.fetch_sub(1); }

}  // namespace veko::branch
