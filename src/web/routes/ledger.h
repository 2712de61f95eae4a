// The slot ledger: a stored copy of every person position of one E controller,
// read ten positions per request and kept as a scan. Only a complete scan counts
// as data; a write to the controller marks its scans dirty elsewhere.
// Each step holds the controller's lock for its one read only; its store re-checks
// the scan in one immediate transaction, so of two racing steps one stores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/commands.h"
#include "web/routes/api.h"

namespace veko::web {

Result<std::string> ledger_status_json(db::Connection& conn);
// Stores the records read from `from` when the scan is still reading at `from`.
// Requires: no transaction open on conn.
Result<void> store_scan_step(db::Connection& conn, std::int64_t scan_id, std::int64_t from,
                             const std::vector<protocol::CtrlUserE>& records);

ApiResponse get_ledger(const ApiRequest& r);
ApiResponse start_ledger_scan(const ApiRequest& r);
ApiResponse step_ledger_scan(const ApiRequest& r);
ApiResponse stop_ledger_scan(const ApiRequest& r);

}  // namespace veko::web
