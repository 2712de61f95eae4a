// The wake-up of the apply dispatcher: a generation counter under one mutex with a
// condition variable. Job creators bump it after their commit; the dispatcher reads
// it before scanning the queue, so a wake-up during a scan is never lost.
// Thread-safe: the mutex guards only the counter and is never held across other work.
#pragma once

#include <chrono>
#include <cstdint>

namespace veko::event {

// Adds 1 to the generation and wakes every waiter.
void wake_apply_dispatcher();

// The current generation.
std::uint64_t apply_wake_generation();

// Waits until the generation differs from `seen` or `timeout` has passed since the
// call; returns the generation then current. Returns at once when it already differs.
std::uint64_t wait_apply_wake(std::uint64_t seen, std::chrono::milliseconds timeout);

}  // namespace veko::event
