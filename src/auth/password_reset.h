// Password reset by a six-digit code that the cloud service mails to the
// account's address. The browser keeps the reset token itself (in the JSON
// bodies), so the routes work on every listener without a session. Starting is
// limited per login name and client address ("reset:user:{}", "reset:ip:{}"),
// and the start answer is the same whether or not the account exists.
// Thread-safety: each call works on its own connection; the finish runs in one
// immediate transaction, so one token cannot be used twice.
#pragma once

#include <string>
#include <string_view>

#include "auth/remote_login.h"
#include "db/sqlite.h"

namespace veko::auth {

struct ResetPrincipals {
  std::string pair[2];
};
ResetPrincipals reset_limit_principals(std::string_view login_name, std::string_view client);

AuthAnswer start_password_reset(db::Connection& conn, const std::string& database_path,
                                std::string_view username, std::string_view client);
AuthAnswer finish_password_reset(db::Connection& conn, const std::string& database_path,
                                 std::string_view token, std::string_view code,
                                 std::string_view password, std::string_view client);

}  // namespace veko::auth
