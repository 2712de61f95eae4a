// Runs one request operation the way a route does: inside an immediate
// transaction that is committed only when the operation succeeded.
#pragma once

#include <gtest/gtest.h>

#include "db/sqlite.h"

namespace veko::test {

template <class F>
auto in_transaction(db::Connection& conn, F f) {
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  EXPECT_TRUE(tx);
  auto r = f();
  if (r) {
    EXPECT_TRUE(tx->commit());
  }
  return r;
}

}  // namespace veko::test
