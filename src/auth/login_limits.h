// The failure counter of sign-in (table auth_limits): five failures of one
// principal inside 300 seconds block it for 600 seconds. A principal is a kind
// prefix, a colon and a value ("user:ann", "ip:127.0.0.1"). Times come from the
// process clock. Callers run the writes inside their immediate transaction.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::auth {

inline constexpr int kLimitWindowSeconds = 300;
inline constexpr int kLimitBlockSeconds = 600;
inline constexpr int kLimitFailures = 5;

// Login names match without ASCII case, so the name principal is folded too:
// "Admin" and "admin" share one counter.
std::string user_principal(std::string_view login_name);
std::string ip_principal(std::string_view client);

Result<bool> principal_blocked(db::Connection& conn, std::string_view principal, std::int64_t now);
Result<void> count_login_failure(db::Connection& conn, std::string_view principal,
                                 std::int64_t now);
Result<void> clear_login_limit(db::Connection& conn, std::string_view principal);

}  // namespace veko::auth
