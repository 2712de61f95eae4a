// The accept loop gives way to a newer listener generation.
#include <gtest/gtest.h>

#include <thread>

#include "support/http/client.h"
#include "support/http/test_server.h"
#include "web/http/listener.h"
#include "web/http/slots.h"
#include "web/middleware/router.h"

namespace veko {
namespace {

// An accept loop remembers the generation it was started with. Once the shared counter moves on,
// its next connection is closed unanswered and the loop ends, taking its listener with it.
TEST(AcceptLoop, OutdatedLoopClosesItsNextConnectionAndItsListener) {
  test::TempDir dir;
  const std::string db = dir.file("l.sqlite");
  auto old_listener = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(old_listener.has_value());
  const auto old_port = old_listener->address().port();
  // The listener is moved into the thread, so its socket lives exactly as long as the loop that
  // uses it.
  std::thread old_loop([l = std::move(*old_listener), db, g = web::listener_generation().load()]() mutable {
    web::accept_connections(std::move(l), db, nullptr, g, web::handle_local_request);
  });
  EXPECT_EQ(test::exchange(old_port, test::simple_request("GET", "/api/health", old_port)).status, "200 OK");

  web::listener_generation().fetch_add(1);  // a port change opened a newer listener
  test::TestServer new_listener;            // serves with the new generation
  // Must come before the join: this connection is the one on which the old loop finds itself
  // outdated.
  EXPECT_EQ(test::exchange(old_port, test::simple_request("GET", "/api/health", old_port)).raw, "");
  old_loop.join();
  EXPECT_THROW(test::connect_loopback(old_port), std::runtime_error);
  EXPECT_EQ(test::exchange(new_listener.port(), test::simple_request("GET", "/api/health", new_listener.port())).status,
            "200 OK");
}

}  // namespace
}  // namespace veko
