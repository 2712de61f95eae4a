// Read transactions on several connections to one database file that all see
// one database state, so work split over threads reads as if on one connection.
// SQLite here has no snapshot call: a short-lived connection holds the write
// lock while each connection begins its read, so nothing can commit in between.
// Thread-safety: pin on one thread; afterwards each connection may be used on a
// thread of its own. Drop the snapshots on one thread once that work is over.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

class ReadSnapshots {
 public:
  // Fails at once, without waiting, while another connection holds the write lock.
  // Every connection must be open on `path` and in autocommit mode; each stays
  // inside its read transaction until the snapshots are dropped, which rolls
  // them all back. The connections must outlive the snapshots.
  static Result<ReadSnapshots> pin(const std::string& path, const std::vector<Connection*>& conns);

  ReadSnapshots(ReadSnapshots&&) noexcept = default;
  ReadSnapshots& operator=(ReadSnapshots&&) = delete;
  ReadSnapshots(const ReadSnapshots&) = delete;
  ReadSnapshots& operator=(const ReadSnapshots&) = delete;
  ~ReadSnapshots() = default;

 private:
  explicit ReadSnapshots(std::vector<Transaction> reads) : reads_(std::move(reads)) {}
  std::vector<Transaction> reads_;
};

}  // namespace veko::db
