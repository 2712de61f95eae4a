// Reads and writes of the test server's database for the people route tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/open.h"

namespace veko::test {

inline db::Connection open_server_db(const std::string& path) { return db::open_database(path).value(); }

inline void exec_server_sql(const std::string& path, const std::string& sql) {
  auto c = open_server_db(path);
  auto r = c.exec_script(sql);
  ASSERT_TRUE(r) << r.error().message;
}

// The first column of the first row as text: "<null>" for NULL, "<error …>" on failure.
inline std::string server_value(const std::string& path, const std::string& sql) {
  auto c = open_server_db(path);
  auto v = c.query_value<std::optional<std::string>>(sql);
  if (!v) return "<error " + v.error().message + ">";
  return v->value_or("<null>");
}

}  // namespace veko::test
