// An account's own e-mail address and its per-account preferences (language,
// screen layout keys, when notifications were last seen). Support sessions keep
// their preferences apart, under their negative ids.
// Thread-safety: works on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::auth {

// Whether an account that needs an e-mail address (for sign-in codes from
// outside and password resets) has none. Never for support sessions.
Result<bool> account_email_missing(db::Connection& conn, const Session& session);

// Stores the account's own address with its audit row; returns the address.
Result<std::string> save_own_email(db::Connection& conn, const Session& session,
                                   std::string_view email);

// One of the readable keys: roveva_log_columns, roveva_log_view, people_columns, lang.
Result<std::optional<std::string>> read_pref(db::Connection& conn, std::int64_t account_id,
                                             std::string_view key);

// Stores one readable key (an empty value removes it); refuses other keys, a value
// over 2000 bytes and a "lang" other than "zh-Hant" or "en".
Result<void> save_pref(db::Connection& conn, std::int64_t account_id, std::string_view key,
                       std::string_view value);

// "zh-Hant" or "en" when stored exactly so; otherwise none.
std::optional<std::string> account_language(db::Connection& conn, std::int64_t account_id);

// The local time text of the last look at the notifications, or "".
std::string load_prefs(db::Connection& conn, std::int64_t account_id);

}  // namespace veko::auth
