// The people and controllers that the benchmarks over the sync states share:
// persons with a card in the built-in all-doors group, and controllers in use.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "db/sqlite.h"

namespace veko::bench {

inline Result<void> add_persons(db::Connection& conn, std::uint32_t n) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(conn.execute("INSERT INTO roveva_groups(name,builtin) VALUES('bench','all')"));
  const std::int64_t group = conn.last_insert_rowid();
  for (std::uint32_t u = 1; u <= n; ++u) {
    VEKO_TRY(conn.execute("INSERT INTO users(user_no,card_tag,name,alias) VALUES(?1,?2,?3,?3)",
                          static_cast<std::int64_t>(u), 100000 + u, fmt::format("P{}", u)));
    VEKO_TRY(conn.execute("INSERT INTO person_identity(user_no,created_at) VALUES(?1,'x')",
                          static_cast<std::int64_t>(u)));
    VEKO_TRY(conn.execute("INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(?1,1,1,?2)",
                          static_cast<std::int64_t>(u), group));
  }
  return tx.commit();
}

inline Result<void> add_controller(db::Connection& conn, const std::string& address) {
  VEKO_TRY(conn.execute(
      "INSERT INTO configured_devices(device_key,address,node,name) VALUES(?1,?2,1,?2)",
      address + "@1", address));
  return {};
}

}  // namespace veko::bench
