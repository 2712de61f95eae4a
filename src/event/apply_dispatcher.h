// The apply dispatcher: one background thread that, once at start, repairs what a
// stopped service left half done in apply_items (a write that was under way may or
// may not have reached its controller and is never sent again blindly), and then
// for the life of the process starts one runner thread per controller address with
// queued items and no runner yet. It sleeps until a job creator wakes it or five
// seconds have passed. The dispatcher never talks to a controller.
// Thread-safety: the running set has its own mutex, held only for one insert or
// one remove and never together with the wake-up mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

// The controller addresses that currently have a runner.
struct RunningSet {
  std::mutex mu;
  std::condition_variable removed;
  std::set<std::string> addresses;

  // True when the address was added (no runner had it).
  bool add(const std::string& address);
  void remove(const std::string& address);
  bool contains(const std::string& address);
  // Waits until the address has no runner; false when the time ran out.
  bool wait_until_free(const std::string& address, std::chrono::milliseconds timeout);
};

// Starts the dispatcher thread "apply-dispatch" for the database; returns at once.
void start_apply_dispatcher(const std::string& db_path);

// The dispatcher thread body: restart fix-ups, then the dispatch loop. Never returns.
void recover_apply_queue(std::string db_path);

// The restart fix-ups alone, in their order; the first failing statement stops them.
Result<void> apply_restart_fixups(db::Connection& conn);

// One cycle: starts a runner for every address with queued items and none yet.
void dispatch_queued(const std::string& db_path, const std::shared_ptr<RunningSet>& running);

// The runner thread body for one address.
void apply_runner_thread(const std::string& db_path, const std::string& address,
                         std::shared_ptr<RunningSet> running);

// The address of a device key: the text before its first "@".
std::string address_of_key(std::string_view device_key);

}  // namespace veko::event
