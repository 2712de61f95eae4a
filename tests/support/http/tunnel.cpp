/*
 * Answers a single request with the tunnel handler: the listener is bound before the thread
 * starts, so the client can connect before accept runs, and the join keeps the captured references
 * alive until the handler returns.
 */
#include "support/http/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "web/http/stream.h"

namespace veko::test {

RawResponse through_tunnel(const std::string& database_path, const web::TunnelHosts& hosts,
                           const std::string& request) {
  auto listener = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  EXPECT_TRUE(listener.has_value());
  std::thread serve([&] {
    auto fd = listener->accept();
    if (!fd) return;
    web::TcpStream stream(std::move(*fd));
    web::handle_tunnel_request(stream, hosts, database_path);
  });
  RawResponse r = exchange(listener->address().port(), request);
  serve.join();
  return r;
}

}  // namespace veko::test
