// Rights by path: whether a signed-in account may use a method and target, and
// the self-service gates of accounts linked to a person.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "db/sqlite.h"

namespace veko::auth {

// Refuses everything until the permission model exists.
bool restricted_path_allowed(const Session& session, std::string_view method, std::string_view target);

// A refusal message when a self-service feature behind the path is switched off.
std::optional<std::string> self_service_feature_gate(db::Connection& conn, const Session& session,
                                                     std::string_view method, std::string_view path);

}  // namespace veko::auth
