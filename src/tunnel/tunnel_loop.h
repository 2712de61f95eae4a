// The remote-access tunnel loop: keeps the loopback listener, the tunnel
// registration at the cloud service and the connector child in line with
// cloud.json, waits after failures (bind 30 s, request 60 s, start 300 s,
// release 900 s, restarts 5, 10, 20 ... 300 s) and publishes its progress.
// Every wait is on the injectable clock; a wake (after a settings change)
// forgets them all.
// Thread-safety: one loop thread; it is the only writer of the tunnel members of
// cloud.json (always under the cloud-state lock, reloading first) and of the
// published tunnel status.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/connector.h"

namespace veko::tunnel {

class TunnelLoop {
 public:
  explicit TunnelLoop(std::string database_path);
  ~TunnelLoop();
  TunnelLoop(const TunnelLoop&) = delete;
  TunnelLoop& operator=(const TunnelLoop&) = delete;

  void pass();
  // Up to ten waits of 200 ms, cut short by a wake.
  void wait_between_passes();
  // The listener's port, 0 when none runs.
  std::uint16_t listener_port() const { return listener_port_; }
  // The running connector's metrics port (tests command the fake one there).
  std::uint16_t metrics_port() const { return metrics_port_; }
  pid_t connector_pid() const { return connector_.pid(); }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  void set_status(std::string phase, std::string message);
  void stop_listener();
  void release_tunnel(TimePoint now);
  bool ensure_listener(TimePoint now);
  bool ensure_registration(TimePoint now);
  void publish_hosts();
  void start_connector(TimePoint now);
  void watch_connector(TimePoint now);
  void forget_waits();

  std::string db_;
  std::string base_;
  bool remote_on_ = false;
  std::uint16_t listener_port_ = 0;
  std::shared_ptr<std::atomic<bool>> listener_stop_;
  ConnectorProcess connector_;
  std::uint16_t metrics_port_ = 0;
  int backoff_seconds_ = 0;
  std::optional<TimePoint> ready_since_;
  TimePoint bind_after_{}, request_after_{}, start_after_{}, release_after_{};
  std::string tunnel_host_, custom_host_;
};

// The loop's thread body; never returns.
void run_remote_tunnel(std::string database_path);

}  // namespace veko::tunnel
