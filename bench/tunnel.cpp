// GET /api/health through the remote-access tunnel listener against the local
// listener of the same server, both on loopback, under the same load: 64
// concurrent clients, one request per connection. Prints requests/s and p99 of
// each and the tunnel's ratio to the local baseline measured in the same run.
// Usage: tunnel [requests] [clients]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "branch/tunnel_status.h"
#include "load.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "tunnel/listener.h"

namespace {

using namespace veko;

bench::LoadResult measure(std::uint16_t port, const std::string& request, int requests, int clients) {
  (void)bench::run_load(requests / 10, clients, [&] { return bench::plain_get_ok(port, request); });  // warm-up
  return bench::run_load(requests, clients, [&] { return bench::plain_get_ok(port, request); });
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
  test::TestServer server;

  constexpr const char* kHost = "bench.tunnel.test";
  branch::TunnelStatus published;
  published.phase = "connected";
  published.remote_active = true;
  published.tunnel_host = published.remote_host = kHost;
  branch::publish_tunnel_status(published);
  auto listener = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message.c_str());
    return 1;
  }
  const std::uint16_t tunnel_port = listener->address().port();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread accept(tunnel::run_tunnel_listener, std::move(*listener), server.database_path(), stop);

  const auto local = measure(server.port(),
                             fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server.port()),
                             requests, clients);
  const auto through = measure(tunnel_port, fmt::format("GET /api/health HTTP/1.1\r\nHost: {}\r\n\r\n", kHost),
                               requests, clients);
  stop->store(true);
  accept.join();
  test::wait_slots_below(1);

  fmt::print("GET /api/health, {} requests, {} clients, one request per connection\n", requests, clients);
  fmt::print("local listener  : {:8.0f} requests/s  p99 {:6.2f} ms  failures {}\n", local.per_second, local.p99_ms,
             local.failures);
  fmt::print("tunnel listener : {:8.0f} requests/s  p99 {:6.2f} ms  failures {}\n", through.per_second,
             through.p99_ms, through.failures);
  fmt::print("ratio tunnel/local: requests/s {:.2f}, p99 {:.2f}\n", through.per_second / local.per_second,
             local.p99_ms > 0 ? through.p99_ms / local.p99_ms : 0.0);
  return local.failures + through.failures == 0 ? 0 : 1;
}
