// Tells the frames a simulated controller received that would change it (person,
// name, zone, holiday, clock, parameter and memory writes, deletions) from reads,
// so a test can prove a step sent no write at all. Pure; any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "support/simulator/wire.h"

namespace veko::sim {

// How many of `frames` are writes.
std::size_t write_frames(const std::vector<Bytes>& frames);

}  // namespace veko::sim
