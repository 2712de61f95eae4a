// The device-state generation and the rooms overview. The generation is a
// process-wide counter, raised whenever controllers, their health or their
// events change, so that long-polling readers of the rooms and device pages
// wake up; the rooms overview is what those readers are answered with: every
// active H-series controller that drives a room's power saver, with the room's
// state from its latest power-saver event, who is in it, since when, and whether
// the controller is reachable, in the administrator's floor and room order.
// Thread-safety: the counter is atomic; bumps and waits meet under one mutex, so
// a waiter cannot miss a bump between its check and its wait. The overview only
// reads, on the caller's connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::server {

// The current generation (1 at process start).
std::uint64_t device_state_generation();
// Adds 1 and wakes every waiter.
void notify_devices_changed();
// True as soon as the counter differs from `seen`; false after `limit` (measured
// on the process clock) without a change.
bool wait_devices_changed(std::uint64_t seen, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The rooms overview document as JSON text.
Result<std::string> devices_overview(db::Connection& conn);
// Its `counts` object as JSON text, only where rooms exist; nothing on any failure.
std::optional<std::string> overview_devices_if_allowed(db::Connection& conn);

}  // namespace veko::server
