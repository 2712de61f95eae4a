// The public mobile-key opening under a scan of bad keys: POST
// /api/mobile-key/open with a key that does not exist from 6,000 client
// addresses (each bound to its own 127.x.y.z, so the per-client use table grows
// past its pruning size), against GET /api/health from the same addresses;
// then one door open (log row, 0x21 exchange, outcome update) against a bare
// status exchange with the same simulated E controller. Both baselines run in
// the same process. Usage: access [clients]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/device_key.h"
#include "db/open.h"
#include "door_commands.h"
#include "server/transport.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/simulator/controller_sim.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

namespace {

std::string client_address(int i) { return fmt::format("127.{}.{}.{}", 1 + i / 62500, i / 250 % 250 + 1, i % 250 + 1); }

// Mean milliseconds of one request from each client in turn; counts non-matching answers.
double ms_per_request(std::uint16_t port, int clients, const std::string& request, std::string_view expect,
                      int& unexpected) {
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    test::ExchangeOptions o;
    o.from = client_address(i);
    const auto r = test::exchange(port, request, o);
    if (r.status != expect) ++unexpected;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / clients;
}

template <class F>
double ms_per_call(int n, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 6000;
  ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1);
  test::TestServer server;
  const std::uint16_t port = server.port();
  const std::string body = R"({"token":"0123456789abcdef0123456789abcdef","device":"127.0.0.2:1621@1"})";
  const std::string open = test::simple_request(
      "POST", "/api/mobile-key/open", port,
      fmt::format("Content-Type: application/json\r\nOrigin: http://127.0.0.1:{}\r\n", port), body);
  const std::string health = test::simple_request("GET", "/api/health", port);
  int unexpected = 0;
  const double health_ms = ms_per_request(port, clients, health, "200 OK", unexpected);
  const double open_ms = ms_per_request(port, clients, open, "403 Forbidden", unexpected);
  fmt::print("{} clients, one request each\n", clients);
  fmt::print("GET /api/health                    {:>8.3f} ms\n", health_ms);
  fmt::print("bad-key POST /api/mobile-key/open  {:>8.3f} ms   ratio open / health {:>6.2f}x\n", open_ms,
             open_ms / health_ms);
  if (unexpected) fmt::print("{} answers were not the expected status\n", unexpected);

  sim::ControllerSim e(sim::Series::E, 1, "127.0.0.2");
  if (!e.start()) return 1;
  const std::string key = device_key(e.address(), 1);
  {
    auto c = db::open_database(server.database_path());
    if (!c || !c->execute("INSERT INTO configured_devices(device_key,address,node,name,model) VALUES(?1,?2,1,'門','E')",
                          key, e.address()))
      return 1;
  }
  const std::vector<server::ActiveDevice> active{{e.address(), 1}};
  constexpr int kOpens = 300;
  const double status_ms = ms_per_call(kOpens, [&] {
    std::lock_guard lock(server::device_lock(e.address()));
    (void)server::device_request(e.address(), door_commands::build_door_frame_e(1, 0, 0));
  });
  const double door_ms = ms_per_call(kOpens, [&] {
    (void)door_commands::run_door_open(server.database_path(), active, key, false, door_commands::AdminActor{1, "bench"});
  });
  fmt::print("bare 0x21 status exchange          {:>8.3f} ms\n", status_ms);
  fmt::print("door open with its log row         {:>8.3f} ms   ratio open / status {:>6.2f}x\n", door_ms,
             door_ms / status_ms);
  return 0;
}
