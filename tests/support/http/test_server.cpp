/*
 * Runs the accept loop on a thread of its own, bound to port 0 so that the system picks a free
 * port. Shutdown needs a fixed order: raise the generation, connect once to wake the waiting
 * accept, join the thread, then wait until no connection slot is in use.
 */
#include "support/http/test_server.h"

#include <stdexcept>

#include "support/http/client.h"
#include "web/http/listener.h"
#include "web/http/slots.h"
#include "web/middleware/router.h"

namespace veko::test {

TestServer::TestServer() : db_(dir_.file("veko.sqlite")) {
  auto listener = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  if (!listener) throw std::runtime_error(listener.error().message);
  port_ = listener->address().port();
  const auto generation = web::listener_generation().load();
  loop_ = std::thread([l = std::move(*listener), db = db_, generation]() mutable {
    web::accept_connections(std::move(l), db, nullptr, generation, web::handle_local_request);
  });
}

TestServer::~TestServer() {
  // A newer generation makes the loop close the next connection and return.
  web::listener_generation().fetch_add(1);
  // A failed connect is ignored, since an exception must not leave the destructor.
  try {
    web::Fd poke = connect_loopback(port_);
  } catch (const std::exception&) {
  }
  loop_.join();
  wait_slots_below(1);
}

void wait_slots_below(std::uint64_t n) {
  while (web::connection_slots_in_use() >= n) std::this_thread::yield();
}

void wait_slots_at_least(std::uint64_t n) {
  while (web::connection_slots_in_use() < n) std::this_thread::yield();
}

}  // namespace veko::test
