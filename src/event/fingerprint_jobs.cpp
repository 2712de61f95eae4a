/*
 * Runs fingerprint work stored in the database: a dispatcher loop finds controller addresses with
 * waiting items and starts a detached runner thread for each address that has none. A runner
 * claims items one by one by setting them to running, then captures templates from a source,
 * copies saved ones to a target, or reads a target back to settle an uncertain copy. The item row
 * carries state and message, so it is what links one stage to the next. Threads share only the set
 * of busy addresses and a wake counter, which the dispatcher must read before it scans.
 */
#include "event/fingerprint_jobs.h"

#include <fmt/format.h>
#include <pthread.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "db/open.h"
#include "server/fingerprint.h"
#include "server/operations.h"

namespace veko::event {
namespace {

// Upper bound on the dispatcher's sleep: waiting items are looked for again after ten seconds even
// if no wake arrives.
constexpr auto kIdleWait = std::chrono::seconds(10);
constexpr std::string_view kRestartReview = "服務在這筆工作途中重新啟動；請讀回確認後安全重試";
constexpr std::string_view kCaptureRetry = "可安全重新讀取";
constexpr std::string_view kCopyReview = "請先讀回確認，不會自動重送";

// The counter carries the signal, not the notification: a wake that comes while nobody waits still
// leaves generation changed, so a wait with the older value returns at once.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;
};
Wake& wake() {
  static Wake w;
  return w;
}

// Both ends of the 32-bit range count as no card, so two unset cards cannot pass as a match.
bool invalid_card(std::uint32_t card) {
  return card == 0 || card == 0xFFFFFFFF;
}

struct Item {
  std::int64_t id = 0;
  std::int64_t job_id = 0;
  std::int64_t user_no = 0;
  std::string mode;
  std::string source_device;
  std::string target_device;
  // The state as read before the claim. The claim compares it, and perform uses it to choose the
  // read-back path while the row itself already says running.
  std::string state;
  std::optional<std::int64_t> actor_id;
};

// A state and message to record; an error instead gives the generic failure.
struct Outcome {
  std::string state;
  std::string msg;
};

// Fills `it` with the next item of the address; false when there is none.
Result<bool> next_item(db::Connection& conn, const std::string& address, Item& it) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(
          "SELECT "
          "i.id,i.job_id,i.user_no,j.mode,j.source_device,i.target_device,i.state,j.actor_id "
          "FROM fingerprint_job_items i JOIN fingerprint_jobs j ON j.id=i.job_id "
          "WHERE i.state IN ('queued','reconcile_queued') AND (i.target_device LIKE ?1 OR "
          "j.source_device LIKE ?1) "
          "ORDER BY i.id LIMIT 1"));
  // The @ closes the address inside the pattern: A1@% matches A1@3 but not A10@3.
  st.bind(1, fmt::format("{}@%", address));
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return false;
  // Fields are filled by position, so the SELECT columns must keep the order of Item's members.
  it = Item{st.int64(0), st.int64(1), st.int64(2), st.text(3),
            st.text(4),  st.text(5),  st.text(6),  st.opt_int64(7)};
  return true;
}

// The person's card, the card saved with the templates and the card at the target position must
// all agree before anything is written; a mismatch gives skipped. Errors returned from here are
// turned into review by perform.
Result<Outcome> copy_item(db::Connection& conn, const Item& item) {
  VEKO_TRY_ASSIGN(auto card, user_card_tag(conn, item.user_no));
  if (!card) return fail("系統人員不存在");
  if (invalid_card(*card)) return Outcome{"skipped", "系統人員沒有有效卡號"};
  VEKO_TRY_ASSIGN(server::VaultTemplates vault, server::load_vault_templates(conn, item.user_no));
  if (vault.card_tag != *card)
    return Outcome{"skipped", "目前人員卡號與保存範本不符；請重新讀取來源範本"};
  auto target = parse_device_key(item.target_device);
  if (!target) return fail("目標設備編號格式無效");
  // The person's number doubles as the position on the controller.
  const auto position = static_cast<std::uint32_t>(item.user_no);
  VEKO_TRY_ASSIGN(std::uint32_t target_card,
                  read_position_card(target->first, target->second, position));
  if (target_card != *card) return Outcome{"skipped", "目標卡機人員卡號不符；請先同步人員資料"};
  VEKO_TRY_ASSIGN(server::FingerprintTemplates t,
                  server::validate_stored_templates(position, std::move(vault.record_lengths),
                                                    std::move(vault.blob)));
  auto written = server::write_fingerprint_templates(target->first, target->second, position, t);
  if (written)
    return Outcome{"verified", fmt::format("已派送並讀回核對相符（{} 枚）", written->size())};
  // Only an error known to come before sending may count as skipped. After any other error the
  // controller may already hold new templates, so the item waits in review.
  if (server::fingerprint_refused_before_sending(written.error()))
    return Outcome{"skipped", fmt::format("未派送：{}", written.error().message)};
  return Outcome{"review", fmt::format("結果需讀回確認；未自動重送：{}", written.error().message)};
}

// Settles an uncertain copy by reading only. Equal bytes give verified, an empty target goes back
// to queued, and other content gives failed so that it is not overwritten. With two templates
// saved and none on the target, the item becomes queued and a later claim runs copy_item with all
// its card checks again.
Result<Outcome> reconcile_copy(db::Connection& conn, const Item& item) {
  auto target = parse_device_key(item.target_device);
  if (!target) return fail("目標設備編號格式無效");
  const auto position = static_cast<std::uint32_t>(item.user_no);
  VEKO_TRY_ASSIGN(server::VaultTemplates vault, server::load_vault_templates(conn, item.user_no));
  VEKO_TRY_ASSIGN(server::FingerprintTemplates saved,
                  server::validate_stored_templates(position, std::move(vault.record_lengths),
                                                    std::move(vault.blob)));
  VEKO_TRY_ASSIGN(server::FingerprintTemplates now,
                  server::read_fingerprint_templates(target->first, target->second, position));
  if (now.blob == saved.blob) return Outcome{"verified", "讀回確認：目標與保存範本相符，未重寫"};
  if (now.record_lengths.empty()) return Outcome{"queued", "讀回確認目標為空；已安全排入重試"};
  return Outcome{"failed", "目標有範本但內容不符；為避免覆寫，請人工處理"};
}

// Performs a claimed item and records its outcome; an error gives the generic failure.
void perform(db::Connection& conn, const Item& item) {
  // Starts from the claimed item's mode, so the failure text below can still be chosen when the
  // query for the mode fails.
  std::string mode = item.mode;
  Result<void> done;
  if (item.state == "reconcile_queued") {
    auto m =
        conn.query_value<std::string>("SELECT mode FROM fingerprint_jobs WHERE id=?1", item.job_id);
    if (m) mode = *m;
    if (!m) {
      done = fail(m.error());
    } else if (mode == "capture") {
      // A capture sends no templates to the controller, so its read-back check is simply the
      // capture run again, here without an actor.
      done = save_source_templates(conn, item.id, item.source_device, item.user_no, std::nullopt);
    } else {
      auto o = reconcile_copy(conn, item);
      done = o ? update_fingerprint_item(conn, item.id, o->state, o->msg)
               : Result<void>(fail(o.error()));
    }
  } else if (mode == "capture") {
    done = save_source_templates(conn, item.id, item.source_device, item.user_no, item.actor_id);
  } else {
    auto o = copy_item(conn, item);
    done = o ? update_fingerprint_item(conn, item.id, o->state, o->msg)
             : Result<void>(fail(o.error()));
  }
  // Success also covers skipped, review and failed outcomes that are already on the row; only an
  // error goes further.
  if (done) return;
  // A failed capture can be repeated, so it becomes failed. A copy error becomes review even if it
  // arose before the write: a person without a users row ends there too.
  const bool capture = mode == "capture";
  const auto msg =
      fmt::format("{}；{}", done.error().message, capture ? kCaptureRetry : kCopyReview);
  // If this write fails as well, the row stays running and next_item passes over it until the
  // start-up step moves it to review.
  if (auto r = update_fingerprint_item(conn, item.id, capture ? "failed" : "review", msg); !r)
    fmt::print(stderr, "指紋工作狀態寫入失敗：{}\n", r.error().message);
}

}  // namespace

// Test and insert happen under one lock, so of two callers with the same address only one gets
// true and may start a runner.
bool FingerprintRunners::add(const std::string& address) {
  std::lock_guard lock(mu);
  return addresses.insert(address).second;
}

void FingerprintRunners::remove(const std::string& address) {
  std::lock_guard lock(mu);
  addresses.erase(address);
}

// The answer can be out of date as soon as the lock is released; use the result of add to decide
// on starting a runner.
bool FingerprintRunners::contains(const std::string& address) {
  std::lock_guard lock(mu);
  return addresses.contains(address);
}

FingerprintRunners& fingerprint_runners() {
  static FingerprintRunners r;
  return r;
}

// The counter changes under the mutex, so a waiter cannot test the old value and then miss the
// notification.
void wake_fingerprint_dispatcher() {
  Wake& w = wake();
  {
    std::lock_guard lock(w.mu);
    ++w.generation;
  }
  w.cv.notify_all();
}

std::uint64_t fingerprint_wake_generation() {
  Wake& w = wake();
  std::lock_guard lock(w.mu);
  return w.generation;
}

void wait_fingerprint_wake(std::uint64_t seen, std::chrono::milliseconds timeout) {
  Wake& w = wake();
  std::unique_lock lock(w.mu);
  // The predicate sends spurious wakeups back to waiting and skips the wait when seen is already
  // old.
  w.cv.wait_for(lock, timeout, [&] { return w.generation != seen; });
}

std::optional<std::pair<std::string, std::uint8_t>> parse_device_key(std::string_view key) {
  const auto at = key.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view node = key.substr(at + 1);
  // Starts out of range, so it cannot pass as a node if from_chars stores nothing.
  unsigned n = 256;
  auto [p, ec] = std::from_chars(node.data(), node.data() + node.size(), n);
  // The end-pointer test demands that the whole rest is a number: A@7 passes, while A@, A@7x,
  // A@300 and A@1@2 are refused.
  if (node.empty() || ec != std::errc{} || p != node.data() + node.size() || n > 255)
    return std::nullopt;
  return std::pair{std::string(key.substr(0, at)), static_cast<std::uint8_t>(n)};
}

// Keeps two cases apart: a missing person is an empty optional that callers word themselves, while
// a row with a null card is an error.
Result<std::optional<std::uint32_t>> user_card_tag(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT card_tag FROM users WHERE user_no=?1"));
  st.bind(1, user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::uint32_t>{};
  if (st.is_null(0)) return fail("人員卡號讀取失敗：卡號為空值");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(st.int64(0)));
}

Result<std::uint32_t> read_position_card(const std::string& address, std::uint8_t node,
                                         std::uint32_t position) {
  // Guards the cast to 16 bits: 65537 would otherwise become position 1 and fetch another person's
  // card.
  if (position > 65535) return fail("用戶位置超出範圍");
  VEKO_TRY_ASSIGN(auto users, server::read_users_e_locked(address, node,
                                                          static_cast<std::uint16_t>(position), 1));
  if (users.empty() || invalid_card(users.front().card_tag)) return fail("卡機位置沒有有效卡號");
  return users.front().card_tag;
}

Result<void> update_fingerprint_item(db::Connection& conn, std::int64_t item_id,
                                     std::string_view state, std::string_view msg) {
  VEKO_TRY(conn.execute(
      "UPDATE fingerprint_job_items SET state=?1,msg=?2,updated_at=datetime('now') WHERE id=?3",
      state, msg, item_id));
  return {};
}

// A card mismatch or an empty source is recorded here as skipped and returned as success; errors
// leave the row for perform to settle. The card goes into the vault with the templates, which lets
// copy_item notice a card changed since.
Result<void> save_source_templates(db::Connection& conn, std::int64_t item_id,
                                   const std::string& source_key, std::int64_t user_no,
                                   std::optional<std::int64_t> actor_id) {
  auto source = parse_device_key(source_key);
  if (!source) return fail("來源設備編號格式無效");
  VEKO_TRY_ASSIGN(auto card, user_card_tag(conn, user_no));
  if (!card || invalid_card(*card)) return fail("系統人員尚無有效卡號");
  const auto position = static_cast<std::uint32_t>(user_no);
  VEKO_TRY_ASSIGN(std::uint32_t on_source,
                  read_position_card(source->first, source->second, position));
  if (on_source != *card)
    return update_fingerprint_item(conn, item_id, "skipped",
                                   "來源卡機卡號與系統資料不符；未讀取保存");
  VEKO_TRY_ASSIGN(server::FingerprintTemplates t,
                  server::read_fingerprint_templates(source->first, source->second, position));
  if (t.record_lengths.empty())
    return update_fingerprint_item(conn, item_id, "skipped", "來源卡機沒有指紋範本");
  // Saving comes before the verified mark, so a stop between the two leaves the item running
  // rather than verified without templates.
  VEKO_TRY(server::store_vault_templates(conn, user_no, *card, source_key, t, actor_id));
  return update_fingerprint_item(conn, item_id, "verified",
                                 fmt::format("已保存 {} 枚原廠範本", t.record_lengths.size()));
}

// Must run before any runner starts, because it cannot tell an abandoned running item from one
// being worked on.
Result<void> review_interrupted_fingerprint_items(db::Connection& conn) {
  VEKO_TRY(
      conn.execute("UPDATE fingerprint_job_items SET "
                   "state='review',msg=?1,updated_at=datetime('now') WHERE state='running'",
                   kRestartReview));
  return {};
}

void run_fingerprint_job(const std::string& db_path, const std::string& address,
                         FingerprintRunners& runners) {
  if (auto conn = db::open_database(db_path)) {
    for (;;) {
      Item item;
      auto found = next_item(*conn, address, item);
      if (!found || !*found) break;
      // Matching the state just read makes this a compare-and-set: two runners that read the same
      // row cannot both perform it. The row says running before the controller is contacted, so a
      // stop during the work is noticed at the next start.
      auto claimed = conn->execute(
          "UPDATE fingerprint_job_items SET state='running',updated_at=datetime('now') WHERE id=?1 "
          "AND state=?2",
          item.id, item.state);
      if (!claimed) break;
      if (*claimed == 0) continue;  // someone else changed it meanwhile
      perform(*conn, item);
    }
  }
  // Reached from each break and also when the database does not open; otherwise the address would
  // stay taken and dispatch would pass it by.
  runners.remove(address);
}

void dispatch_fingerprint_work(const std::string& db_path, FingerprintRunners& runners) {
  // The set folds nodes together: A1@1 and A1@2 lead to one runner for A1.
  std::set<std::string> addresses;
  {
    auto conn = db::open_database(db_path);
    if (!conn) return;
    auto st = conn->prepare(
        "SELECT DISTINCT CASE WHEN j.mode='capture' THEN j.source_device ELSE i.target_device END "
        "FROM fingerprint_job_items i JOIN fingerprint_jobs j ON j.id=i.job_id "
        "WHERE i.state IN ('queued','reconcile_queued')");
    if (!st) return;
    (void)st->each_row([&](db::Statement& row) {
      if (auto key = parse_device_key(row.text(0))) addresses.insert(key->first);
    });
  }
  for (const auto& address : addresses) {
    // The address is reserved before the thread exists, so another pass cannot start a second
    // runner in between.
    if (!runners.add(address)) continue;
    try {
      // The thread outlives this call, so path and address are copied. The runners object is held
      // by reference and must outlive the thread.
      std::thread([db_path, address, &runners] {
        pthread_setname_np(pthread_self(), "fp-runner");
        run_fingerprint_job(db_path, address, runners);
      }).detach();
    } catch (const std::system_error&) {
      // No thread: free the address so that a later pass starts one.
      runners.remove(address);
    }
  }
}

void recover_fingerprint_jobs(std::string db_path) {
  if (auto conn = db::open_database(db_path)) {
    if (auto r = review_interrupted_fingerprint_items(*conn); !r)
      fmt::print(stderr, "指紋批次恢復失敗：{}\n", r.error().message);
  }
  for (;;) {
    // Read before the scan: work created during the pass changes the generation and the wait
    // returns at once. Read afterwards, that wake would go unnoticed until the idle timeout.
    const std::uint64_t seen = fingerprint_wake_generation();
    dispatch_fingerprint_work(db_path, fingerprint_runners());
    wait_fingerprint_wake(seen, kIdleWait);
  }
}

}  // namespace veko::event
