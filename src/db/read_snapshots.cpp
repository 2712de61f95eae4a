#include "db/read_snapshots.h"

#include "db/pool.h"

namespace veko::db {

Result<ReadSnapshots> ReadSnapshots::pin(const std::string& path, const std::vector<Connection*>& conns) {
  for (const Connection* c : conns)
    if (!c->is_autocommit()) return fail("連線已在交易中，無法固定讀取狀態");
  VEKO_TRY_ASSIGN(auto locker, checkout_connection(path));
  VEKO_TRY_ASSIGN(auto lock, Transaction::begin(locker.get(), TxMode::Immediate));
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
