// A fixed number of operations spread over concurrent client threads, with the
// rate and latency percentiles of the whole run, and the plain loopback GET
// most of them time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "support/http/client.h"

namespace veko::bench {

// One request on a connection of its own; true when the answer is a 200.
inline bool plain_get_ok(std::uint16_t port, const std::string& request) {
  try {
    web::Fd fd = test::connect_loopback(port);
    (void)web::send_all(fd.get(), request);
    return test::read_all(fd.get()).starts_with("HTTP/1.1 200");
  } catch (const std::exception&) {
    return false;
  }
}

struct LoadResult {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int failures = 0;
};

// Runs `one` `count` times over `clients` threads; `one` gives false on a failure.
inline LoadResult run_load(int count, int clients, const std::function<bool()>& one) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> next{0}, failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (next.fetch_add(1) < count) {
        const auto t0 = Clock::now();
        if (!one()) failures.fetch_add(1);
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.per_second = static_cast<double>(all.size()) / seconds;
  r.p50_ms = all.empty() ? 0 : all[all.size() / 2];
  r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.failures = failures.load();
  return r;
}

}  // namespace veko::bench
