// A fresh migrated database with the process clock held still, and small helpers
// that put accounts, groups and people into it the way the account screens do.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/password.h"
#include "clock/clock.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "db/sqlite.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::test {

inline constexpr const char* kPassword = "correct horse 1";

class AuthDb : public ::testing::Test {
 protected:
  AuthDb();

  // A group with these permissions and denied items; returns its id.
  std::int64_t add_group(const std::string& name, const std::vector<std::string>& permissions,
                         const std::vector<std::string>& denied = {});
  // An enabled account in `group` (0: none) with password "correct horse 1".
  std::int64_t add_account(const std::string& name, std::int64_t group = 0);
  std::int64_t super_admin_group();
  void link_person(std::int64_t account, int user_no);
  std::int64_t count(const std::string& sql);
  std::string cookie_of(const std::string& set_cookie_value);

  // The order of these members matters. path is made from dir and conn from path, and the clock is
  // already held when conn opens the database. Destruction runs backwards, so the connection
  // closes before the clock is released and the directory goes.
  TempDir dir;
  std::string path;
  FakeClock fake;
  ScopedClock scoped{fake};
  db::Connection conn;
};

namespace auth_fixture_detail {

// Called from the constructor's initializer list, where ASSERT_ macros cannot be used; GoogleTest
// reports the exception as a failure of the test.
inline db::Connection open_or_throw(const std::string& path) {
  auto c = db::open_database(path);
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

// Hashed once per process and shared by the accounts of all tests, because each Argon2 run is slow
// on purpose.
inline const std::string& test_password_hash() {
  static const std::string h = *auth::hash_password(kPassword);
  return h;
}

}  // namespace auth_fixture_detail

inline AuthDb::AuthDb()
    : path(dir.file("veko.sqlite")), conn(auth_fixture_detail::open_or_throw(path)) {}

inline std::int64_t AuthDb::add_group(const std::string& name,
                                      const std::vector<std::string>& permissions,
                                      const std::vector<std::string>& denied) {
  auto id = db::insert_group(conn, name, "", "", permissions);
  EXPECT_TRUE(id) << name;
  // insert_group is given no denied items, so they are added here, after the group has its id.
  for (const auto& d : denied)
    EXPECT_TRUE(conn.execute("INSERT INTO auth_group_denied(group_id,item) VALUES(?1,?2)", *id, d));
  return *id;
}

inline std::int64_t AuthDb::add_account(const std::string& name, std::int64_t group) {
  EXPECT_TRUE(
      conn.execute("INSERT INTO auth_accounts(username,password_hash,role) VALUES(?1,?2,'viewer')",
                   name, auth_fixture_detail::test_password_hash()));
  // Read before the membership is inserted, since that INSERT may change the last rowid.
  std::int64_t id = conn.last_insert_rowid();
  if (group != 0) {
    EXPECT_TRUE(conn.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)",
                             id, group));
  }
  // Must come after the membership row: the role is worked out from the groups, and 'viewer' above
  // is just the starting value.
  EXPECT_TRUE(db::recompute_account_roles(conn));
  return id;
}

// Returns 0 after a recorded failure, which add_account would take as "no group".
inline std::int64_t AuthDb::super_admin_group() {
  auto id = conn.query_value<std::int64_t>(
      "SELECT id FROM auth_groups WHERE builtin='system' ORDER BY id LIMIT 1");
  EXPECT_TRUE(id);
  return id.value_or(0);
}

inline void AuthDb::link_person(std::int64_t account, int user_no) {
  EXPECT_TRUE(conn.execute("INSERT INTO users(user_no,name) VALUES(?1,'p')", user_no));
  EXPECT_TRUE(
      conn.execute("INSERT INTO person_identity(user_no,created_at) VALUES(?1,'')", user_no));
  // last_insert_rowid() is evaluated before this INSERT runs, so it names the person_identity row
  // just added. Another insert placed in between would link the account to the wrong person.
  EXPECT_TRUE(
      conn.execute("INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(?1,?2,?3)",
                   account, user_no, conn.last_insert_rowid()));
}

// A failed query gives -1, which no real COUNT(*) can equal.
inline std::int64_t AuthDb::count(const std::string& sql) {
  auto v = conn.query_value<std::int64_t>(sql);
  EXPECT_TRUE(v) << sql;
  return v.value_or(-1);
}

// Keeps the name=value part: "a=b; Path=/" becomes "a=b". Without a semicolon, find gives npos and
// the whole text is returned.
inline std::string AuthDb::cookie_of(const std::string& set_cookie_value) {
  return set_cookie_value.substr(0, set_cookie_value.find(';'));
}

}  // namespace veko::test
