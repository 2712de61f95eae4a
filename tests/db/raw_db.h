// Small helpers for database tests: a raw connection without any of our settings
// (to build fixtures as an older build would have left them) and quick reads.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/sqlite.h"

namespace veko::test {

inline db::Connection raw_open(const std::string& path) {
  auto c = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

inline void raw_exec(const std::string& path, const std::string& sql) {
  auto c = raw_open(path);
  auto r = c.exec_script(sql);
  ASSERT_TRUE(r) << r.error().message;
}

template <class T>
T value_of(db::Connection& c, const std::string& sql) {
  auto v = c.query_value<T>(sql);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
  return v ? *v : T{};
}

// Every row of a query as one text ("a|b\nc|d\n"), for whole-table comparisons.
inline std::string rows_of(db::Connection& c, const std::string& sql) {
  std::string out;
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return out;
  auto r = st->each_row([&](db::Statement& row) {
    for (int i = 0; i < row.column_count(); ++i) {
      if (i > 0) out += '|';
      out += row.text(i);
    }
    out += "\n";
  });
  EXPECT_TRUE(r) << sql;
  return out;
}

}  // namespace veko::test
