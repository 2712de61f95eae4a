// The collection gate: the one switch that keeps collectors and the isolation
// action away from the controllers' event queues.
//
// `collection_held` (event/launcher.h) is the process-wide flag a restore sets until an operator
// confirms; `paused` is set by restore and update preparation, which take the
// gate exclusively and therefore wait until every station step in progress has
// finished; while one waits, no new station step enters. Collectors and the
// isolation action hold the gate shared for one whole station step; a holder never enters the gate a second time (a queued
// writer would deadlock it) and re-checks with `gate_open_under_guard` instead.
//
// Lock order: the gate comes before `device_lock` and every database lock.
// Thread-safe.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace veko::event {

class GateGuard;
std::optional<GateGuard> enter_collection_gate();

// One shared hold of the gate; released when destroyed.
class GateGuard {
 public:
  GateGuard(GateGuard&& other) noexcept;
  GateGuard& operator=(GateGuard&& other) noexcept;
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  ~GateGuard();

 private:
  friend std::optional<GateGuard> enter_collection_gate();
  GateGuard() : held_(true) {}
  void release();
  bool held_ = false;
};

// The shared guard, or nothing while the gate is paused or collection is held.
std::optional<GateGuard> enter_collection_gate();

// Requires: the caller holds a GateGuard. True when neither flag forbids queue work.
bool gate_open_under_guard();

// Sets or clears `paused`; waits until no station step holds the gate.
void set_collection_paused(bool paused);

}  // namespace veko::event
