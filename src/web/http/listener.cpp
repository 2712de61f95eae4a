#include "web/http/listener.h"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "clock/clock.h"
#include "web/http/response.h"
#include "web/http/slots.h"
#include "web/http/workers.h"

namespace veko::web {
namespace {

// The local listener's connections: the router over plain TCP.
class LocalService final : public ConnectionService {
 public:
  LocalService(std::string database_path, std::shared_ptr<const StartupContext> context,
               ConnectionHandler handler, std::optional<SocketAddress> local)
      : database_path_(std::move(database_path)), context_(std::move(context)), handler_(handler), local_(local) {}

  void serve(Fd socket, const SocketAddress& peer, SlotGuard& place) override {
    TcpStream stream = local_ && peer.length > 0 ? TcpStream(std::move(socket), peer, *local_)
                                                 : TcpStream(std::move(socket));
    AnsweringStream out(stream, place);
    handler_(out, database_path_, *context_);
  }

 private:
  const std::string database_path_;
  const std::shared_ptr<const StartupContext> context_;
  const ConnectionHandler handler_;
  const std::optional<SocketAddress> local_;  // every accepted socket's local address, when fixed
};

}  // namespace

const std::string& busy_answer() {
  static const std::string answer =
      render_response("503 Service Unavailable", "application/json", "no-store",
                      json_message(false, "目前連線較忙，請稍後重試"), "Retry-After: 2\r\n");
  return answer;
}

namespace {

// Accepting, taking a place and waking a worker costs a few microseconds per
// connection; a few threads on the one socket keep that from capping the rate.
constexpr int kAcceptThreads = 4;

// One accepting thread, until the listener ends, a newer generation exists or
// another accepting thread stopped.
void accept_until_stopped(Listener& listener, const std::shared_ptr<LocalService>& service,
                          std::uint64_t generation, const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire)) {
    SocketAddress peer;
    auto accepted = listener.accept(peer);
    if (!accepted) {
      if (accepted.error().has_code("closed")) return;
      // Too many open files and the like: pause instead of spinning at full speed.
      clock().sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    Fd fd = std::move(*accepted);
    if (listener_generation().load(std::memory_order_acquire) != generation) return;
    if (stop.load(std::memory_order_acquire)) return;
    if (!take_connection_slot()) {
      (void)send_all(fd.get(), busy_answer());
      continue;
    }
    hand_to_worker(std::move(fd), peer, SlotGuard::adopt(), service);
  }
}

}  // namespace

void accept_connections(Listener listener, const std::string& database_path,
                        std::shared_ptr<const StartupContext> context, std::uint64_t generation,
                        ConnectionHandler handler) {
  if (!context) context = std::make_shared<const StartupContext>();
  std::optional<SocketAddress> local;
  if (listener.bound_to_one_address()) local = listener.address();
  auto service = std::make_shared<LocalService>(database_path, std::move(context), handler, local);
  std::atomic<bool> stop{false};
  // Whichever thread ends first wakes the others out of accept.
  auto end_all = [&] {
    stop.store(true, std::memory_order_release);
    ::shutdown(listener.fd(), SHUT_RDWR);
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < kAcceptThreads; ++i) {
    try {
      helpers.emplace_back([&] {
        pthread_setname_np(pthread_self(), "http-accept");
        accept_until_stopped(listener, service, generation, stop);
        end_all();
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers only lowers the rate
    }
  }
  accept_until_stopped(listener, service, generation, stop);
  end_all();
  for (auto& t : helpers) t.join();
}

}  // namespace veko::web
