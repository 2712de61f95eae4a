#include "web/http/listener.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "clock/clock.h"
#include "web/http/response.h"
#include "web/http/slots.h"

namespace veko::web {
namespace {

// One served connection: dropping it on any path closes the socket and gives the
// place back.
struct ServedConnection {
  TcpStream stream;
  std::string database_path;
  std::shared_ptr<const StartupContext> context;
  SlotGuard slot;
};

void local_connection_thread(ServedConnection conn, ConnectionHandler handler) {
  pthread_setname_np(pthread_self(), "http-conn");
  handler(conn.stream, conn.database_path, *conn.context);
}

}  // namespace

std::string busy_answer() {
  return render_response("503 Service Unavailable", "application/json", "no-store",
                         json_message(false, "目前連線較忙，請稍後重試"), "Retry-After: 2\r\n");
}

void accept_connections(Listener listener, const std::string& database_path,
                        std::shared_ptr<const StartupContext> context, std::uint64_t generation,
                        ConnectionHandler handler) {
  if (!context) context = std::make_shared<const StartupContext>();
  while (true) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (accepted.error().has_code("closed")) return;
      // Too many open files and the like: pause instead of spinning at full speed.
      clock().sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    Fd fd = std::move(*accepted);
    if (listener_generation().load(std::memory_order_acquire) != generation) return;
    if (!take_connection_slot()) {
      (void)send_all(fd.get(), busy_answer());
      continue;
    }
    ServedConnection conn{TcpStream(std::move(fd)), database_path, context, SlotGuard::adopt()};
    try {
      std::thread(local_connection_thread, std::move(conn), handler).detach();
    } catch (const std::system_error&) {
      // The connection was moved into the failed thread's arguments and dropped there.
    }
  }
}

}  // namespace veko::web
