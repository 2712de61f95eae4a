// The settings-page overview of the punch locations: the locations with the
// network the browser comes from, the server's own public network and the
// controllers that may be tied to a place.
// Thread-safety: reads on the caller's connection and the host network record.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"

namespace veko::attendance_groups {

// client_address: the connection's peer address text, none when unknown.
Result<OrderedJson> punch_network_overview(db::Connection& conn, const std::optional<std::string>& client_address);

}  // namespace veko::attendance_groups
