// Password sign-in on the local and LAN listeners, the first administrator of a
// new installation, and the change of one's own password. Each runs in one
// immediate transaction together with its audit row.
// Thread-safety: works on the caller's connection; SQLite's locking serialises
// concurrent sign-ins, setups and changes.
#pragma once

#include <cstdint>
#include <string_view>

#include "auth/session.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::auth {

inline constexpr std::string_view kWrongLogin = "帳號或密碼錯誤";
inline constexpr std::string_view kLoginBlocked = "嘗試次數過多，請於 10 分鐘後再試";
inline constexpr std::string_view kAdminExists = "管理者已建立，請登入";

// Always spends one Argon2 computation, whether or not the name exists.
Result<NewSession> login(db::Connection& conn, std::string_view login_name,
                         std::string_view password, std::string_view client);

Result<NewSession> create_first_admin(db::Connection& conn, std::string_view login_name,
                                      std::string_view password, std::string_view email);

// Ends every session of the account and returns a new one of the same kind.
Result<NewSession> change_password(db::Connection& conn, const Session& session,
                                   std::string_view current, std::string_view replacement);

Result<bool> push_subscriptions_table_exists(db::Connection& conn);

Result<void> save_flag_setting(db::Connection& conn, bool flag);
bool single_admin_self_approve(db::Connection& conn);

}  // namespace veko::auth
