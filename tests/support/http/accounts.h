// Signed-in clients of a TestServer: the first administrator made through the
// setup route, and viewer accounts in a group of chosen permissions and denied
// items, each signed in through the sign-in route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/http/client.h"
#include "support/http/test_server.h"

namespace veko::test {

class SignedClient {
 public:
  SignedClient(std::uint16_t port, std::string cookie, std::string csrf)
      : port_(port), cookie_(std::move(cookie)), csrf_(std::move(csrf)) {}

  RawResponse get(std::string_view target) const;
  RawResponse post(std::string_view target, std::string_view body) const;

 private:
  std::uint16_t port_;
  std::string cookie_, csrf_;
};

inline constexpr const char* kTestAdminPassword = "first admin pass";

SignedClient setup_first_admin(const TestServer& server);
// The same on any listener at `port` (a `serve` process, for one).
SignedClient setup_first_admin(std::uint16_t port);
// Requires: setup_first_admin ran (the account reuses its password).
SignedClient sign_in_account(const TestServer& server, const std::string& name,
                             const std::vector<std::string>& permissions,
                             const std::vector<std::string>& denied = {});

}  // namespace veko::test
