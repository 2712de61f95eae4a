// A route test over the real local router: a fake clock (2027-01-01 00:00 UTC),
// a TestServer on a fresh database, its first administrator signed in, and small
// reads and writes of the server's database.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/fake_clock.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"

namespace veko::test {

class RouteTest : public ::testing::Test {
 protected:
  // Runs a trusted batch on the server's database; fails the test on an error.
  void exec(const std::string& sql);
  // The first column of the first row as text: "<null>" for NULL, "<error …>" on failure.
  std::string one(const std::string& sql);
  // The administrator's POST, expected "200 OK", as parsed JSON.
  nlohmann::json post(std::string_view path, const std::string& form);
  // A GET of `who`, expected "200 OK", as parsed JSON.
  static nlohmann::json get(const SignedClient& who, std::string_view target);

  FakeClock fake_;
  ScopedClock scoped_{fake_};
  TestServer server_;
  SignedClient admin_ = setup_first_admin(server_);
};

}  // namespace veko::test
