// Several stations behind one controller address, as on an RS-485 line behind one
// converter: each frame is answered by the station it names, stations that are
// not there stay silent, and a station set to refuse answers every request with
// a refusal (present, but nothing the server can identify). Keeps the station
// number of every request in order, so a test sees which stations were asked.
// Thread-safe: the server runs on its own thread; the log is guarded by a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/simulator/controller_sim.h"

namespace veko::sim {

class MultiStationSim {
 public:
  explicit MultiStationSim(std::string ip = "127.0.0.1");
  ~MultiStationSim();
  MultiStationSim(const MultiStationSim&) = delete;
  MultiStationSim& operator=(const MultiStationSim&) = delete;

  // Before start(): a station that answers as a controller of `series`.
  ControllerSim& add_station(Series series, std::uint8_t node);
  // Before start(): a station that answers every request with a refusal.
  void add_refusing_station(std::uint8_t node);

  // Binds `port` (0: an ephemeral one) and starts serving.
  Result<void> start(std::uint16_t port = 0);
  std::string address() const;
  std::uint16_t port() const { return port_; }

  // The station byte of every request received, in order.
  std::vector<std::uint8_t> asked();

 private:
  void serve();
  void handle(int fd);
  Bytes answer(const Bytes& request);

  std::string ip_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::map<std::uint8_t, std::unique_ptr<ControllerSim>> stations_;
  std::set<std::uint8_t> refusing_;
  std::mutex mu_;
  std::vector<std::uint8_t> asked_;
};

}  // namespace veko::sim
