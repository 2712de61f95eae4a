// The routes of the timetables inside an E controller: auto-open, bell and duty.
// Each write is checked against the token of the caller's read and written once;
// each leaves an audit row with controller, table and outcome.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

ApiResponse get_auto_open(const ApiRequest& r);
ApiResponse post_auto_open(const ApiRequest& r);
ApiResponse get_bell(const ApiRequest& r);
ApiResponse post_bell(const ApiRequest& r);
ApiResponse get_duty(const ApiRequest& r);
ApiResponse post_duty(const ApiRequest& r);

}  // namespace veko::web
