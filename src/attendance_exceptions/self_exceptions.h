// One employee's open exceptions of a month, one entry per day that still needs
// something from them, with what the self-service screen may offer (a
// correction, a leave or an overtime request).
// Thread-safety: the caller's connection, one thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_exceptions {

Result<nlohmann::ordered_json> self_exceptions(db::Connection& conn, std::int64_t user_no, const std::string& month);

}  // namespace veko::attendance_exceptions
