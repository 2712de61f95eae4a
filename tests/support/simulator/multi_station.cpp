/*
 * Serves several simulated stations through one listening socket, one connection at a time. The
 * server thread runs serve, which passes each connection to handle; answer then picks the station
 * by the frame's node byte and calls its ControllerSim directly, so the stations themselves are
 * never started.
 */
#include "support/simulator/multi_station.h"

#include "support/simulator/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veko::sim {
namespace {

constexpr std::uint8_t kRefused = 5;

}  // namespace

MultiStationSim::MultiStationSim(std::string ip) : ip_(std::move(ip)) {}

MultiStationSim::~MultiStationSim() {
  // The thread must be joined before the socket is closed, or it could still poll a descriptor
  // number that has been reused.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

ControllerSim& MultiStationSim::add_station(Series series, std::uint8_t node) {
  auto& s = stations_[node];
  // Adding the same node again destroys the earlier simulator, and references to it dangle.
  s = std::make_unique<ControllerSim>(series, node, ip_);
  return *s;
}

void MultiStationSim::add_refusing_station(std::uint8_t node) { refusing_.insert(node); }

Result<void> MultiStationSim::start(std::uint16_t port) {
  VEKO_TRY_ASSIGN(Listener l, open_listener(ip_, port));
  listen_fd_ = l.fd;
  port_ = l.port;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "multi-sim");
    serve();
  });
  return {};
}

std::string MultiStationSim::address() const { return fmt::format("{}:{}", ip_, port_); }

std::vector<std::uint8_t> MultiStationSim::asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

void MultiStationSim::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void MultiStationSim::handle(int fd) {
  read_frames(fd, stopping_, [&](const Bytes& req) {
    Bytes out = answer(req);
    // An empty answer means silence and keeps the connection open; only a failed send ends it.
    return out.empty() || send_all(fd, out);
  });
}

Bytes MultiStationSim::answer(const Bytes& request) {
  auto parsed = wire::parse(request);
  if (!parsed) return {};
  const std::uint8_t node = parsed->first;
  {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so requests to absent stations are recorded too.
    asked_.push_back(node);
  }
  // Checked first, so a node that is both refusing and a real station refuses.
  if (refusing_.count(node)) return wire::short_frame(0x00, kRefused, Bytes{node});
  auto it = stations_.find(node);
  if (it == stations_.end()) return {};
  bool close_after = false;
  return it->second->answer(request, close_after);
}

}  // namespace veko::sim
