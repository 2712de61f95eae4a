#include "branch/tunnel_status.h"

#include <mutex>

namespace veko::branch {
namespace {

std::mutex mutex;
TunnelStatus published;

}  // namespace

void publish_tunnel_status(TunnelStatus status) {
  std::lock_guard lock(mutex);
  published = std::move(status);
}

TunnelStatus tunnel_status() {
  std::lock_guard lock(mutex);
  return published;
}

}  // namespace veko::branch
