// Registration of this installation with the cloud service.
// Thread-safety: works on the caller's connection.
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

// Marks the automatic registration as wanted ("cloud_auto_register" = "pending");
// the cloud worker tries it in the background. Returns at once.
Result<void> spawn_cloud_auto_register(db::Connection& conn);

}  // namespace veko
