// Transport health of each controller's event link: state and failure streak,
// the last failure text, the on-line/off-line log (off-line only at the third
// failure in a row) and ten-minute poll statistics. Writers: the collector and
// the command-line event read; everything else only reads these tables.
// Thread-safe as far as the caller's connection is; each record is one immediate
// transaction.
#pragma once

#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

inline constexpr int kOfflineThreshold = 3;
inline constexpr std::string_view kGenericTransportFailure = "連線或回應失敗";

// Records one exchange outcome; notifies the device pages when the state changed.
Result<void> record_transport_health(db::Connection& conn, std::string_view device_key,
                                     bool answered, std::string_view detail);

// The same without a failure text of the caller's own.
Result<void> transport_failure_text(db::Connection& conn, std::string_view device_key,
                                    bool answered);

}  // namespace veko::event
