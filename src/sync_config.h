// The configuration token of the sync preview: it changes whenever a time zone
// or a holiday changes, so a write prepared against a preview is refused once
// the configuration it showed has moved. Reads only; the caller's connection.
#pragma once

#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::sync_config {

// sha256_hex of "device-sync-config-v1|{time-zone rows}|{holiday dates}".
Result<std::string> device_sync_config_fingerprint(db::Connection& conn);

}  // namespace veko::sync_config
