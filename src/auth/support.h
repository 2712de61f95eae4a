// Vendor support sessions: the maker's back office signs a short-lived ticket,
// the browser posts it through the tunnel, and after the signature, the claims
// and a one-time consume at the cloud service a support session opens with the
// rights of the group the customer chose. Every refusal is on record.
// Thread-safety: each call works on its own connection; the used-ticket check
// and the session insert share one immediate transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/remote_login.h"
#include "core/signed_text.h"
#include "db/sqlite.h"

namespace veko::auth {

inline constexpr std::size_t kMaxTicketBytes = 4096;

bool read_support_enabled(db::Connection& conn);
bool read_support_lan(db::Connection& conn);
std::optional<std::int64_t> read_support_group(db::Connection& conn);
std::string support_group_name(db::Connection& conn);

// POST /api/auth/support through the tunnel: `host` is the request's Host header.
AuthAnswer redeem_support_ticket(db::Connection& conn, const std::string& database_path,
                                 std::string_view host, std::string_view ticket);

}  // namespace veko::auth
