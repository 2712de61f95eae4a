// The apply job routes of the controller group that only steer existing jobs.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

// Marks the job stopped for the runner, then cancels its items not yet sent; an
// item being written finishes its write and read-back.
ApiResponse cancel_job(const ApiRequest& r);

}  // namespace veko::web
