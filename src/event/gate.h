// The collection gate: the one switch that keeps collectors and the isolation
// action away from the controllers' event queues.
//
// `collection_held` (event/launcher.h) is the process-wide flag a restore sets until an operator
// confirms; `paused` is set by restore and update preparation, which take the
// gate exclusively and therefore wait until every station step in progress has
// finished. Collectors and the isolation action hold the gate shared for one
// whole station step; a holder never enters the gate a second time (a queued
// writer would deadlock it) and re-checks with `gate_open_under_guard` instead.
//
// Lock order: the gate comes before `device_lock` and every database lock.
// Thread-safe.
#pragma once

#include <atomic>
#include <optional>
#include <shared_mutex>

namespace veko::event {

class GateGuard {
 public:
  explicit GateGuard(std::shared_lock<std::shared_mutex> lock) : lock_(std::move(lock)) {}
  GateGuard(GateGuard&&) noexcept = default;
  GateGuard& operator=(GateGuard&&) noexcept = default;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// The shared guard, or nothing while the gate is paused or collection is held.
std::optional<GateGuard> enter_collection_gate();

// Requires: the caller holds a GateGuard. True when neither flag forbids queue work.
bool gate_open_under_guard();

// Sets or clears `paused`; waits until no station step holds the gate.
void set_collection_paused(bool paused);

}  // namespace veko::event
