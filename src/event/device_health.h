// The two small health records of a controller: its last direct probe and its
// last read-only clock reading. One row per controller, replaced on each write.
// Thread-safe as far as the caller's connection is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

Result<void> save_probe_health(db::Connection& conn, std::string_view device_key, bool responded,
                               std::string_view detail);

Result<void> save_device_clock(db::Connection& conn, std::string_view device_key,
                               std::optional<std::int64_t> drift_seconds,
                               std::optional<std::string> device_time);

}  // namespace veko::event
