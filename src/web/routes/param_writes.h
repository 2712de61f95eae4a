// The parameter writes of the controller routes: one parameter of one controller,
// or the door options of one E controller copied to others. Each is sent once and
// read back under the controller's lock; nothing is resent. Every write leaves an
// audit row naming the operation, controller, kind and outcome (never a value).
// Thread-safe; each route opens its own connection for its changes.
#pragma once

#include <optional>
#include <string_view>

#include "web/routes/api.h"

namespace veko::web {

// Seconds (0..600, fractions allowed, blanks trimmed) as 10 ms units; none when invalid.
std::optional<std::uint16_t> seconds_to_units(std::string_view text);

ApiResponse apply_param(const ApiRequest& r);
ApiResponse apply_param_template(const ApiRequest& r);

}  // namespace veko::web
