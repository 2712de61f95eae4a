/*
 * Classifies failure texts by substring and turns the count of silent rounds into a capped,
 * doubling sleep.
 */
#include "event/backoff.h"

#include <algorithm>
#include <array>
#include <limits>

namespace veko::event {

bool is_transport_failure(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kMarkers = {"os error", "timed out", "回應不完整",
                                                               "無法解析位址"};
  return std::ranges::any_of(kMarkers, [&](std::string_view m) { return text.find(m) != text.npos; });
}

std::uint32_t next_failure_streak(std::uint32_t streak, bool responded) {
  if (responded) return 0;
  return streak == std::numeric_limits<std::uint32_t>::max() ? streak : streak + 1;
}

std::chrono::milliseconds round_sleep(std::uint32_t streak, std::chrono::milliseconds idle) {
  if (streak == 0) return idle;
  // Streak 1 gives 1500 << 1 = 3000 ms, 2 gives 6000, and 3 gives 12000, cut to 10000. The min
  // with 6 keeps the shift within 64 bits however long the streak grows.
  const std::uint64_t backoff = 1500ull << std::min<std::uint32_t>(streak, 6);
  return std::chrono::milliseconds(std::min<std::uint64_t>(backoff, 10000));
}

}  // namespace veko::event
