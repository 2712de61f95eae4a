#include "web/http/listener.h"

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
               ConnectionHandler handler)
      : database_path_(std::move(database_path)), context_(std::move(context)), handler_(handler) {}

  void serve(Fd socket, SlotGuard& place) override {
    TcpStream stream(std::move(socket));
    AnsweringStream out(stream, place);
    handler_(out, database_path_, *context_);
  }

 private:
  const std::string database_path_;
  const std::shared_ptr<const StartupContext> context_;
  const ConnectionHandler handler_;
};

}  // namespace

const std::string& busy_answer() {
  static const std::string answer =
      render_response("503 Service Unavailable", "application/json", "no-store",
                      json_message(false, "目前連線較忙，請稍後重試"), "Retry-After: 2\r\n");
  return answer;
}

void accept_connections(Listener listener, const std::string& database_path,
                        std::shared_ptr<const StartupContext> context, std::uint64_t generation,
                        ConnectionHandler handler) {
  if (!context) context = std::make_shared<const StartupContext>();
  auto service = std::make_shared<LocalService>(database_path, std::move(context), handler);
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
    hand_to_worker(std::move(fd), SlotGuard::adopt(), service);
  }
}

}  // namespace veko::web
