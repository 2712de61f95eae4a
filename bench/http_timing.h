// The best of several GET requests over the real local listener, in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/http/accounts.h"

namespace veko::bench {

// -1 when an answer is not "200 OK".
inline double best_get_ms(const test::SignedClient& client, std::string_view target, int rounds) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.get(target);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (r.status != "200 OK") {
      std::fprintf(stderr, "%s: %s\n", std::string(target).c_str(), r.status.c_str());
      return -1;
    }
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace veko::bench
