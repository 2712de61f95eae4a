// Connection workers: the long-lived threads that serve accepted connections for
// every listener. There is one worker per connection place, all started together
// on first use and never torn down, so a connection that got a place never waits
// for a thread to be created and serving costs no thread start per request.
//
// How a listener serves through them (the local listener does exactly this; the
// LAN HTTPS and tunnel listeners use the same three calls):
//   1. accept a socket, then take_connection_slot(); with no place free, write the
//      busy answer and close (see busy_answer in listener.h);
//   2. hand_to_worker(socket, peer, SlotGuard::adopt(), service): a free worker
//      calls service->serve(socket, peer, place) on its own thread;
//   3. inside serve, write answers through an AnsweringStream so the place is given
//      back as the answer starts going out; otherwise it goes back when serve
//      returns. Either way it is given back exactly once.
//
// Thread-safety: hand_to_worker may be called from any thread. One service object
// is shared by all connections of its listener and serve runs on many workers at
// once, so it must only read its own members (or lock what it changes).
#pragma once

#include <cstddef>
#include <memory>

#include "core/error.h"
#include "db/pool.h"
#include "web/http/slots.h"
#include "web/http/stream.h"

namespace veko::web {

// What a listener does with one of its accepted connections.
class ConnectionService {
 public:
  virtual ~ConnectionService() = default;
  // Runs on a worker. `socket` is closed when the call returns (unless moved on);
  // `peer` is its peer's address as accept gave it (length 0 when not known);
  // `place` is the connection's place, held until released or until return.
  virtual void serve(Fd socket, const SocketAddress& peer, SlotGuard& place) = 0;
};

// Queues the connection for the next free worker.
// Requires: `place` holds a connection place (the queue is sized to the places).
void hand_to_worker(Fd socket, const SocketAddress& peer, SlotGuard place,
                    std::shared_ptr<ConnectionService> service);

// Number of worker threads running (0 before the first connection was handed over).
std::size_t connection_workers_running();

// The database connection of a request. A connection worker gets its previous
// request's connection back while it is still fit (same database, no pool forget
// since its checkout, outside a transaction): there are more workers than the pool
// keeps idle connections, and a connection given back to a full pool is closed, so
// under load most requests would open one anew and read the whole schema again.
// Elsewhere this is a plain pool checkout.
Result<db::PooledConnection> request_connection(const std::string& database_path);
// Ends a request's use of its connection: a connection worker keeps it for its next
// request, any other thread lets it go back to the pool.
void finish_request_connection(db::PooledConnection connection);

// A stream over another that gives the connection's place back at its first
// write: by the time a client could have read the answer and connected again, its
// old place is free, so a client that keeps one connection at a time never meets
// the busy answer. A connection still reading its request keeps its place.
class AnsweringStream final : public Stream {
 public:
  AnsweringStream(Stream& inner, SlotGuard& place) : inner_(inner), place_(place) {}
  Result<void> set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) override {
    return inner_.set_timeouts(read, write);
  }
  Result<std::size_t> read_some(std::span<char> buf, std::chrono::milliseconds wait) override {
    return inner_.read_some(buf, wait);
  }
  Result<void> write_all(std::string_view bytes) override {
    place_.release();
    return inner_.write_all(bytes);
  }
  const SocketAddress& peer() const override { return inner_.peer(); }
  const SocketAddress& local() const override { return inner_.local(); }

 private:
  Stream& inner_;
  SlotGuard& place_;
};

}  // namespace veko::web
