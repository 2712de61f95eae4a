// The collector's pacing: which failures count as "the controller did not
// answer", and how long to sleep after a round. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace veko::event {

// True when a station step's failure text carries one of the link's transport
// markers (closed port, unreachable host, silence, a cut reply): the controller
// did not answer. Any other failure means it answered.
bool is_transport_failure(std::string_view failure_text);

// Streak after a round: 0 when some station answered, else one more (saturating).
std::uint32_t next_failure_streak(std::uint32_t streak, bool responded);

// The sleep after a round: the idle interval while stations answer, otherwise
// 3 s, 6 s, then 10 s for every further silent round.
std::chrono::milliseconds round_sleep(std::uint32_t failure_streak, std::chrono::milliseconds idle);

}  // namespace veko::event
