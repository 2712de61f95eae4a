// The fingerprint routes of the device group: controllers with their fingerprint
// capability, the template vault, capture and copy batches with their preflight,
// items, read-back and cancel, the vault delete and the direct copy of one
// position between two controllers. The routes check, record and queue; the
// fingerprint job runner does every exchange of a batch.
// Thread-safety: the capability list joins one thread per controller it reads.
#pragma once

#include "core/error.h"
#include "db/sqlite.h"
#include "web/routes/api.h"

namespace veko::web {

// /api/fingerprint/…; nothing for other paths.
RouteAnswer handle_fingerprint_routes(const ApiRequest& request);

// {"ok":true,"jobs":[…]}: open and recent batches with their item counts.
Result<std::string> fingerprint_jobs_json(db::Connection& conn);

}  // namespace veko::web
