#include "db/read_snapshots.h"

#include <sqlite3.h>

#include <optional>

#include "db/pool.h"

namespace veko::db {
namespace {

// The write lock is only tried, never waited for: a writer holding it (a month
// close's seal, say) makes the pin fail at once, and the caller reads on one
// connection instead. The pooled connection gets its own timeout back.
class BusyWaitOff {
 public:
  explicit BusyWaitOff(Connection& c) : conn_(c) {
    previous_ = c.query_value<std::int64_t>("PRAGMA busy_timeout").value_or(0);
    sqlite3_busy_timeout(conn_.raw(), 0);
  }
  ~BusyWaitOff() { sqlite3_busy_timeout(conn_.raw(), static_cast<int>(previous_)); }
  BusyWaitOff(const BusyWaitOff&) = delete;
  BusyWaitOff& operator=(const BusyWaitOff&) = delete;

 private:
  Connection& conn_;
  std::int64_t previous_ = 0;
};

}  // namespace

Result<ReadSnapshots> ReadSnapshots::pin(const std::string& path, const std::vector<Connection*>& conns) {
  for (const Connection* c : conns)
    if (!c->is_autocommit()) return fail("連線已在交易中，無法固定讀取狀態");
  VEKO_TRY_ASSIGN(auto locker, checkout_connection(path));
  std::optional<BusyWaitOff> no_wait;
  no_wait.emplace(locker.get());
  VEKO_TRY_ASSIGN(auto lock, Transaction::begin(locker.get(), TxMode::Immediate));
  no_wait.reset();
  std::vector<Transaction> reads;
  reads.reserve(conns.size());
  for (Connection* c : conns) {
    VEKO_TRY_ASSIGN(auto read, Transaction::begin(*c, TxMode::Deferred));
    reads.push_back(std::move(read));
    // BEGIN alone takes no snapshot; the first read does.
    VEKO_TRY(c->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"));
  }
  lock.rollback();
  return ReadSnapshots(std::move(reads));
}

}  // namespace veko::db
