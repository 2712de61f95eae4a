// Kept-link exchange with the controller simulator against a raw TCP ping-pong of
// the same bytes on loopback, and the cost of one device_request with its lock.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "protocol/frame.h"
#include "server/transport.h"
#include "support/simulator/controller_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using veko::protocol::Bytes;

// Shared by all three measurements, so their averages rest on the same number of rounds.
constexpr int kRounds = 20000;

// TCP may deliver a message in pieces, so this reads on until n bytes have arrived. It gives false
// when the peer closes or an error occurs first.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Answers each request of `req.size()` bytes with `reply`, nothing else.
double raw_ping_pong(const Bytes& req, const Bytes& reply) {
  // The port in the address stays zero, so the kernel picks a free one on bind.
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  // Writes the chosen port back into the address, which the client side below connects to.
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket is already listening, so the client can connect before this thread reaches accept.
  // The captured references hold because the thread is joined before the function returns.
  std::thread server([&] {
    const int c = ::accept(ls, nullptr, nullptr);
    // Both ends switch off Nagle's algorithm, so small messages are not held back and the baseline
    // shows the bare round trip.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> buf(req.size());
    while (read_exact(c, buf.data(), buf.size())) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<std::uint8_t> in(reply.size());
  const auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    // Waiting for the whole reply keeps one request in flight at a time.
    read_exact(s, in.data(), in.size());
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRounds;
  ::close(s);
  // Closing the client socket first is what ends the server's read loop; joining before that would
  // wait forever.
  server.join();
  ::close(ls);
  return us;
}

template <class F>
double per_call_us(F f) {
  // Everything inside f is timed, including the log clearing in the callers. 200 ms over 20000
  // rounds gives 10 us.
  const auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRounds;
}

}  // namespace

int main() {
  veko::sim::ControllerSim sim(veko::sim::Series::E, 1);
  if (!sim.start()) return 1;
  const std::string addr = sim.address();
  const Bytes req = veko::protocol::build_frame(1, 0x25, Bytes{0xFF, 0xFF, 0xFF});
  bool close_after = false;
  // The simulator's own answer serves twice: as the expected bytes of the kept-link check and as
  // the reply in the raw baseline.
  const Bytes reply = sim.answer(req, close_after);
  sim.clear_log();

  veko::server::register_kept_link(addr);
  std::size_t bad = 0;
  const double kept = per_call_us([&] {
    auto r = veko::server::link_exchange(addr, req, std::chrono::milliseconds(3000),
                                         veko::server::ReplyMode::Frame, 1);
    if (!r || r->bytes != reply) ++bad;
    // Clearing in every round keeps the log from growing over the 20000 exchanges.
    sim.clear_log();
  });
  const double locked = per_call_us([&] {
    // Taken and released inside each call, so the cost of the lock is part of the figure.
    std::lock_guard lock(veko::server::device_lock(addr));
    if (!veko::server::device_request(addr, req)) ++bad;
    sim.clear_log();
  });
  veko::server::unregister_kept_link(addr);
  const double raw = raw_ping_pong(req, reply);

  fmt::print("rounds                          {}\n", kRounds);
  fmt::print("raw TCP ping-pong (baseline)    {:8.2f} us/exchange\n", raw);
  fmt::print("kept-link exchange (simulator)  {:8.2f} us/exchange   ratio {:.2f}x\n", kept, kept / raw);
  fmt::print("device_request with device_lock {:8.2f} us/call       ratio {:.2f}x\n", locked, locked / raw);
  if (bad) fmt::print("failed exchanges: {}\n", bad);
  return bad ? 1 : 0;
}
