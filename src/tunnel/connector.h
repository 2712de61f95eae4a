// The tunnel connector child process: started with its token and metrics address
// in its environment, standard streams on /dev/null, no descriptor of the
// server, and a parent-death signal, so a restarted server never finds an old
// connector still running on the same token.
// Thread-safety: owned by the tunnel loop's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace veko::tunnel {

class ConnectorProcess {
 public:
  ConnectorProcess() = default;
  ~ConnectorProcess() { stop(); }
  ConnectorProcess(const ConnectorProcess&) = delete;
  ConnectorProcess& operator=(const ConnectorProcess&) = delete;

  // "tunnel run" with TUNNEL_TOKEN, NO_AUTOUPDATE and TUNNEL_METRICS set; the
  // failure is the system's text.
  Result<void> start(const std::string& program, const std::string& token, std::uint16_t metrics_port);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True once when a running child has ended (checked without blocking).
  bool reap_if_ended();
  // Kills a running child and waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace veko::tunnel
