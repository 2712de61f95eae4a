// The event collector: one thread per controller address that empties the event
// queues of its stations round after round. For each station it reads the oldest
// event without removing it, stores the raw reply as a receipt, ingests it,
// proves the stored rows and only then removes exactly that event. A station
// whose removal could not be proven is held and only probed read-only.
//
// The collector registry (the addresses whose collector runs) is shared between
// the launcher and its collectors; its mutex is held only to add or remove one.
// Lock order inside a station step: collection gate (shared), `device_lock`,
// then the collector's own database transactions.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace veko::event {

struct CollectorRegistry {
  std::mutex mutex;
  std::set<std::string> addresses;  // guarded by mutex

  // True when the address was added (no collector ran for it).
  bool add(const std::string& address);
  void remove(const std::string& address);
  bool contains(const std::string& address);
};

// Thread body; returns when the address has no active controller left.
void collect_events(std::string database_path, std::string address, std::shared_ptr<CollectorRegistry> registry);

}  // namespace veko::event
