// The member routes: settings, list, issue and batch issue, QR, share link,
// extend, revoke, reissue, recycle and the visit report. The dispatch chain hands
// them the request's path, its parameters and a connection of their own; nothing
// means the path is not one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "web/http/text.h"

namespace veko::web {

// The JSON text of the answer, or the refusal message.
std::optional<Result<std::string>> handle_member_routes(std::string_view path, db::Connection& conn,
                                                        const QueryMap& params, std::string_view today,
                                                        const auth::Session& session,
                                                        std::optional<std::uint32_t> user_no,
                                                        const std::string& database_path);

}  // namespace veko::web
