// The real local router on a loopback listener inside the test process, over a
// fresh temporary database. Dropping it ends the accept loop and waits until
// every connection it served has been released.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace veko::test {

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& database_path() const { return db_; }

 private:
  TempDir dir_;
  std::string db_;
  std::uint16_t port_ = 0;
  std::thread loop_;
};

// Spins (yielding) until fewer connection places than `n` are in use.
void wait_slots_below(std::uint64_t n);
void wait_slots_at_least(std::uint64_t n);

}  // namespace veko::test
