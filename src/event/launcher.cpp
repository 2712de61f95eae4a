/*
 * Brings up the background work step by step on one thread, then loops on collector supervision. A
 * failed queue repair is printed and passed over, while a thread that cannot be started ends the
 * launcher.
 */
#include "event/launcher.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "clock/clock.h"
#include "db/settings.h"
#include "event/collector.h"
#include "event/startup.h"

namespace veko::event {
namespace {

void print(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace


std::atomic<bool>& collection_held() {
  static std::atomic<bool> held{false};
  return held;
}

Result<bool> collection_hold_active(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto v, db::read_setting(conn, "restore_collection_hold"));
  return v && *v == "1";
}

void run_background_services(std::string path) {
  wait_update_probation(path);
  if (auto conn = decide_collection_hold(path)) {
    if (auto r = repair_queue_records(*conn); !r) print(fmt::format("佇列狀態恢復失敗：{}\n", r.error().message));
  }
  if (!start_workers(path)) {
    print("failed to spawn thread\n");
    return;
  }
  // Shared ownership, because the detached collector threads hold the registry too and may outlive
  // this function when it returns early.
  auto registry = std::make_shared<CollectorRegistry>();
  db::WorkerConnection slot(path);
  bool spawn_failed = false;
  // A refused thread start becomes a flag instead of an exception leaving supervise_once; the loop
  // reads it right after that call.
  const CollectorSpawner spawn = [&](std::string address) {
    try {
      std::thread(collect_events, path, std::move(address), registry).detach();
    } catch (const std::system_error&) {
      spawn_failed = true;
    }
  };
  for (;;) {
    supervise_once(slot, *registry, spawn);
    if (spawn_failed) {
      print("failed to spawn thread\n");
      return;
    }
    clock().sleep_for(std::chrono::seconds(2));
  }
}



}  // namespace veko::event
