// Rights by path for a signed-in request: whether its session may be served the
// method and path (auth/path_rights.h holds the decision itself), and the
// self-service switches that turn single employee functions off.
// Thread-safety: pure apart from setting reads on the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.h"
#include "db/sqlite.h"

namespace veko::auth {

bool restricted_path_allowed(const Session& session, std::string_view method,
                             std::string_view target);

// Whether one self-service switch is on ("log", "leave", "view", "correction",
// "overtime", "photos", "photo_upload", "card_qr"); unknown keys are off.
bool read_self_service_setting(db::Connection& conn, std::string_view key);
// The switch keys above, in that order.
std::vector<std::string_view> self_service_switch_keys();
// The setting a switch is stored under; none for an unknown key.
std::optional<std::string_view> self_service_setting_name(std::string_view key);

// Whether the account may export punches: an area that holds the access log and
// the export not taken away.
bool may_export_punches(const Session& session);

// A refusal message when a self-service feature behind the path is switched off.
std::optional<std::string> self_service_feature_gate(db::Connection& conn, const Session& session,
                                                     std::string_view method,
                                                     std::string_view path);

}  // namespace veko::auth
