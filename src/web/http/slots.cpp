/*
 * Counts connection places in one process-wide atomic, with the listener generation counter beside
 * it.
 */
#include "web/http/slots.h"

namespace veko::web {
namespace {
std::atomic<std::uint64_t> slots_in_use{0};
std::atomic<std::uint64_t> generation{0};
}  // namespace

bool take_connection_slot() {
  std::uint64_t cur = slots_in_use.load();
  while (cur < kConnectionSlots) {
    // A failed exchange reloads cur, so the limit is tested again before the next try.
    if (slots_in_use.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

void release_connection_slot() { slots_in_use.fetch_sub(1); }

std::uint64_t connection_slots_in_use() { return slots_in_use.load(); }

std::atomic<std::uint64_t>& listener_generation() { return generation; }

}  // namespace veko::web
