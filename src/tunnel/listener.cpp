/*
 * Accepts tunnel connections and sorts them by their first bytes, which are left in the socket so
 * that the chosen handler reads the request from its start. Branch requests move to a detached
 * thread of their own; the rest are answered as web requests on the calling worker. Each
 * connection first takes a slot, and a guard carries it along to whoever serves the connection.
 * The accept loop ends when the stop flag is set or the listener is closed.
 */
#include "tunnel/listener.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "branch/tunnel_status.h"
#include "tunnel/branch_api.h"
#include "web/http/response.h"
#include "web/http/slots.h"
#include "web/http/workers.h"
#include "web/middleware/router.h"

namespace veko::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBranchGet = "GET /branch/v1/";
// Exactly 16 characters, the size of the peek buffer, so peek_kind compares it whole; the GET
// prefix has 15 and is matched as a prefix. A longer prefix needs a larger buffer.
constexpr std::string_view kBranchPost = "POST /branch/v1/";

enum class Kind { branch, web };

// Looks at up to 16 bytes without taking them from the socket.
Kind peek_kind(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  char buf[16];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n == static_cast<ssize_t>(sizeof buf)) {
      const std::string_view head(buf, sizeof buf);
      return head.starts_with(kBranchGet) || head == kBranchPost ? Kind::branch : Kind::web;
    }
    // A peer that closes, fails or stays silent is treated as web, as is one that has not sent 16
    // bytes by the deadline.
    if (n <= 0 || std::chrono::steady_clock::now() >= deadline) return Kind::web;
    // With a few bytes waiting, a peek returns at once every time, so the pause keeps this loop
    // from spinning.
    std::this_thread::sleep_for(20ms);
  }
}

void serve_with_place(web::Fd socket, const std::string& database_path, web::SlotGuard& place) {
  // Bounds each blocking peek to 5 seconds; otherwise a silent peer would hold its place without
  // end.
  timeval limit{5, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const Kind kind = peek_kind(socket.get());
  if (kind == Kind::branch) {
    // A branch link may last for days: it runs on a thread of its own, holding
    // the place only until the link is accepted.
    std::thread([fd = std::move(socket), held = std::move(place), database_path]() mutable {
      pthread_setname_np(pthread_self(), "branch-link");
      web::TcpStream tcp(std::move(fd));
      serve_branch_api(tcp, database_path, branch::branch_links_active().load(), held);
    }).detach();
    return;
  }
  web::TcpStream tcp(std::move(socket));
  // The place goes back as the answer starts, as on the other listeners.
  web::AnsweringStream stream(tcp, place);
  const branch::TunnelStatus published = branch::tunnel_status();
  if (!published.remote_active) {
    (void)web::write_response(stream, "404 Not Found", "text/plain; charset=utf-8", "Not found");
    return;
  }
  web::handle_tunnel_request(stream, web::TunnelHosts{published.tunnel_host, published.custom_host}, database_path);
}

// Carries the database path to the workers. It is shared between them, and the path never changes
// after construction.
class TunnelService final : public web::ConnectionService {
 public:
  explicit TunnelService(std::string database_path) : db_(std::move(database_path)) {}
  void serve(web::Fd socket, const web::SocketAddress&, web::SlotGuard& place) override {
    serve_with_place(std::move(socket), db_, place);
  }

 private:
  const std::string db_;
};

}  // namespace

// Serves a single connection on the caller's thread. The guard adopts the slot just taken, so it
// must follow directly.
void serve_tunnel_connection(web::Fd socket, const std::string& database_path) {
  if (!web::take_connection_slot()) return;  // closed without an answer
  web::SlotGuard place = web::SlotGuard::adopt();
  serve_with_place(std::move(socket), database_path, place);
}

void run_tunnel_listener(web::Listener listener, std::string database_path, std::shared_ptr<std::atomic<bool>> stop) {
  pthread_setname_np(pthread_self(), "tunnel-accept");
  auto service = std::make_shared<TunnelService>(std::move(database_path));
  while (!stop->load(std::memory_order_acquire)) {
    pollfd p{listener.fd(), POLLIN, 0};
    // The short wait lets the loop see the stop flag within about 50 ms when no one connects.
    const int ready = ::poll(&p, 1, 50);
    if (ready <= 0) continue;
    web::SocketAddress peer;
    auto fd = listener.accept(peer);
    if (!fd) {
      if (fd.error().has_code("closed")) return;
      // Waiting keeps a lasting accept error, such as running out of descriptors, from becoming a
      // busy loop.
      std::this_thread::sleep_for(200ms);
      continue;
    }
    // No free place: closed without an answer.
    if (!web::take_connection_slot()) continue;
    web::hand_to_worker(std::move(*fd), peer, web::SlotGuard::adopt(), service);
  }
}

}  // namespace veko::tunnel
