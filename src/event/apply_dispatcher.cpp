/*
 * Hands queued apply_items rows to runner threads, at most one per controller address. A detached
 * dispatcher thread first repairs the states an earlier process left behind, then loops: scan the
 * queue, start a runner for each address not yet in the RunningSet, wait. A runner works until its
 * address has no more to do, then leaves the set so that a later scan can start another. The set
 * sits in a shared_ptr because runners outlive the call that starts them.
 */
#include "event/apply_dispatcher.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "db/open.h"
#include "event/apply_runner.h"
#include "event/apply_signal.h"

namespace veko::event {
namespace {

constexpr auto kIdleWait = std::chrono::seconds(5);

constexpr std::string_view kRestartReview =
    "服務重新啟動時正寫入資料，無法確認卡機是否收到。請按「再確認一次」；不要直接重新套用。";
constexpr std::string_view kRestartClear = "服務重新啟動時正在移除，還沒確認；再按一次「同步卡機」";
constexpr std::string_view kPausedOffline =
    "卡機離線，已略過（待套用）：尚未傳送；恢復連線後請再按「同步卡機」。";
constexpr std::string_view kPausedStopped =
    "這次同步已停止，尚未傳送；再按「同步卡機」會重新讀卡機比對。";

constexpr std::size_t kRunnerStack = 2 * 1024 * 1024;

// Starts a detached, named thread with the given stack size; false when none started.
bool start_detached(const char* name, std::size_t stack, std::function<void()> body) {
  struct Start {
    const char* name;
    std::function<void()> body;
  };
  // On the heap because the thread may run after this call has returned. If creation fails, this
  // pointer still owns the object and frees it.
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(arg));
        pthread_setname_np(pthread_self(), s->name);
        s->body();
        return nullptr;
      },
      start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();  // the thread owns it now
  return true;
}

}  // namespace

// Test and insert share one lock, so of two callers with the same address one gets true.
bool RunningSet::add(const std::string& address) {
  std::lock_guard lock(mu);
  return addresses.insert(address).second;
}

void RunningSet::remove(const std::string& address) {
  {
    std::lock_guard lock(mu);
    addresses.erase(address);
  }
  removed.notify_all();
}

// Removing another address also wakes the waiter, so the predicate is tested again after a wake.
// False means the address was still present at the timeout.
bool RunningSet::wait_until_free(const std::string& address, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return removed.wait_for(lock, timeout, [&] { return !addresses.contains(address); });
}

bool RunningSet::contains(const std::string& address) {
  std::lock_guard lock(mu);
  return addresses.contains(address);
}

// "A@3" gives "A"; a key without "@" comes back whole.
std::string address_of_key(std::string_view key) {
  return std::string(key.substr(0, key.find('@')));
}

// The order of the updates matters, as later ones match states that earlier ones leave. Rows are
// recognised by phrases in msg, so code writing those messages must keep the wording.
Result<void> apply_restart_fixups(db::Connection& conn) {
  VEKO_TRY(
      conn.execute("UPDATE apply_items SET state='review',updated_at=datetime('now') WHERE "
                   "state='failed' AND (msg LIKE "
                   "'%未取得人員參數寫入確認%' OR msg LIKE '%寫入結果不明%' OR msg LIKE "
                   "'%讀回核對失敗%' OR msg LIKE "
                   "'%人員參數讀回不符%' OR msg LIKE '%別名讀回失敗%' OR msg LIKE "
                   "'%別名讀回與寫入不符%' OR msg LIKE "
                   "'%尚未讀回驗證%')"));
  // Must precede the next update, which takes the remaining running rows and would send removals
  // to review.
  VEKO_TRY(
      conn.execute("UPDATE apply_items SET state='failed',msg=?1,updated_at=datetime('now') WHERE "
                   "state='running' AND kind='clear'",
                   kRestartClear));
  VEKO_TRY(
      conn.execute("UPDATE apply_items SET state='review',msg=?1,updated_at=datetime('now') WHERE "
                   "state='running'",
                   kRestartReview));
  VEKO_TRY(
      conn.execute("UPDATE apply_items SET state='skipped',msg=?1,updated_at=datetime('now') WHERE "
                   "state='paused' AND msg LIKE '卡機離線／等待同步：%'",
                   kPausedOffline));
  VEKO_TRY(release_items_by_readback(conn, std::nullopt));
  VEKO_TRY(
      conn.execute("UPDATE apply_items SET state='skipped',msg=?1,updated_at=datetime('now') WHERE "
                   "state='paused'",
                   kPausedStopped));
  // Takes out of review the rows whose message says nothing was written, including those the first
  // update has just moved there.
  VEKO_TRY(conn.execute(
      "UPDATE apply_items SET state='failed',updated_at=datetime('now') WHERE state='review' AND "
      "msg LIKE '寫入前%未寫入%'"));
  return {};
}

void apply_runner_thread(const std::string& db_path, const std::string& address,
                         std::shared_ptr<RunningSet> running) {
  if (auto conn = db::open_database(db_path)) {
    while (true) {
      auto more = run_apply_items(*conn, address);
      if (!more) {
        fmt::print(stderr, "套用工作失敗（{}）：{}\n", address, more.error().message);
        break;
      }
      if (!*more) break;
    }
  }
  // Reached after success, error or a failed open alike, with the connection already destroyed.
  // Without it, add would keep refusing this address.
  running->remove(address);
}

void dispatch_queued(const std::string& db_path, const std::shared_ptr<RunningSet>& running) {
  // A set, since device keys can share an address: "A@1" and "A@2" need one runner.
  std::set<std::string> addresses;
  {
    auto conn = db::open_database(db_path);
    if (!conn) return;
    auto st =
        conn->prepare("SELECT DISTINCT q.device_key FROM apply_items q WHERE q.state='queued'");
    if (!st) return;
    (void)st->each_row([&](db::Statement& row) { addresses.insert(address_of_key(row.text(0))); });
  }
  for (const auto& address : addresses) {
    if (!running->add(address)) continue;
    bool started = start_detached("apply-runner", kRunnerStack, [db_path, address, running] {
      apply_runner_thread(db_path, address, running);
    });
    // No thread: free the address so that a later cycle tries again.
    if (!started) running->remove(address);
  }
}

void recover_apply_queue(std::string db_path) {
  if (auto conn = db::open_database(db_path)) {
    // Runs before the first dispatch, when a running row cannot belong to a runner started here;
    // later it would change the rows of live runners. A failure is logged and dispatching goes on.
    if (auto fixed = apply_restart_fixups(*conn); !fixed)
      fmt::print(stderr, "套用工作恢復失敗：{}\n", fixed.error().message);
  }
  auto running = std::make_shared<RunningSet>();
  while (true) {
    // Read before the scan, so that a wake arriving during the scan still shows as a newer
    // generation when the wait begins.
    std::uint64_t seen = apply_wake_generation();
    dispatch_queued(db_path, running);
    wait_apply_wake(seen, kIdleWait);
  }
}

void start_apply_dispatcher(const std::string& db_path) {
  std::thread([db_path] {
    pthread_setname_np(pthread_self(), "apply-dispatch");
    recover_apply_queue(db_path);
  }).detach();
}

}  // namespace veko::event
