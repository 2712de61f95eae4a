/*
 * Keeps the latest tunnel state behind one mutex and hands out copies, next to two process-wide
 * atomic flags that are used without that mutex.
 */
#include "branch/tunnel_status.h"

#include <mutex>

namespace veko::branch {
namespace {

std::mutex mutex;
TunnelStatus published;
std::function<void(const TunnelStatus&)> observer;

}  // namespace

void publish_tunnel_status(TunnelStatus status) {
  std::lock_guard lock(mutex);
  published = std::move(status);
  // Runs with the mutex held, so an observer that calls tunnel_status() would deadlock.
  if (observer) observer(published);
}

void set_tunnel_status_observer(std::function<void(const TunnelStatus&)> o) {
  std::lock_guard lock(mutex);
  observer = std::move(o);
}

std::atomic<bool>& branch_links_active() {
  static std::atomic<bool> active{false};
  return active;
}

std::atomic<bool>& tunnel_wake() {
  static std::atomic<bool> wake{false};
  return wake;
}

TunnelStatus tunnel_status() {
  std::lock_guard lock(mutex);
  return published;
}

}  // namespace veko::branch
