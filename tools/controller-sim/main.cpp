// veko-controller-sim [E|H] [127.0.0.x] [port] [node] [fp9000]: serves one simulated
// controller on loopback until standard input closes, logging each frame received.
// A line "swipe <card> [code] [pos] [extra]" on standard input queues a card read (code 11
// unless given, reporting user position pos or none, extra 0 unless given — a power saver's
// card in being 1) at the controller's clock, as if the card had been held to its reader.
// "clock <±s>" sets the clock that far from Taiwan time now, "skew <s>" makes a clock
// write read back that far ahead, "user <pos> <card> [pin]" seeds a person, and
// "autoopen <row> <start> <stop>" changes an auto-open row as if on the keypad,
// "finger <pos> <count>" stores that many templates at a position (fp9000),
// "lift <pos> <mask>" sets a person's lift relay mask (H floor memory), and
// "silence|noack|ignore-writes on|off" switch those faults.
// "fp9000" fits the E controller with the Fingerprint 9000 module (empty 8F memory).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "support/simulator/commands.h"
#include "support/simulator/controller_sim.h"

int main(int argc, char** argv) {
  const std::string series = argc > 1 ? argv[1] : "E";
  const std::string ip = argc > 2 ? argv[2] : "127.0.0.1";
  const int port = argc > 3 ? std::atoi(argv[3]) : 0;
  const int node = argc > 4 ? std::atoi(argv[4]) : 1;
  const bool fp9000 = argc > 5 && std::string(argv[5]) == "fp9000";
  if ((series != "E" && series != "H") || (argc > 5 && !fp9000) || ip.rfind("127.", 0) != 0 ||
      port < 0 || port > 65535 || node < 0 || node > 255) {
    fmt::print(stderr, "用法: veko-controller-sim [E|H] [127.0.0.x] [port] [node] [fp9000]\n");
    return 2;
  }
  veko::sim::ControllerSim sim(series == "H" ? veko::sim::Series::H : veko::sim::Series::E,
                               static_cast<std::uint8_t>(node), ip);
  if (fp9000) sim.with_state([](veko::sim::SimState& s) { veko::sim::set_biometric(s, 1, 0); });
  if (auto r = sim.start(static_cast<std::uint16_t>(port)); !r) {
    fmt::print(stderr, "錯誤: {}\n", r.error().message);
    return 1;
  }
  fmt::print("模擬 {} 系列卡機 站號 {}：{}（關閉標準輸入即結束）\n", series, node, sim.address());
  std::fflush(stdout);
  std::size_t shown = 0;
  char buf[256];
  std::string line;
  for (;;) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(0, &fds);
    timeval tv{0, 200000};
    const int n = ::select(1, &fds, nullptr, nullptr, &tv);
    auto log = sim.received();
    for (; shown < log.size(); ++shown) fmt::print("RX {:02X}\n", fmt::join(log[shown], " "));
    std::fflush(stdout);
    if (n <= 0) continue;
    const ssize_t got = ::read(0, buf, sizeof buf);
    if (got <= 0) break;
    line.append(buf, static_cast<std::size_t>(got));
    for (auto end = line.find('\n'); end != std::string::npos; end = line.find('\n')) {
      fmt::print("{}\n", veko::sim::run_command(sim, line.substr(0, end)));
      line.erase(0, end + 1);
    }
  }
  return 0;
}
