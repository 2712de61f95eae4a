#include "server/start_devices.h"

namespace veko::server {

Result<void> seed_start_device(db::Connection&, const StartDevices& devices) {
  for (const auto& [address, node] : devices)
    if (node < 1 || node > 254) return fail("啟動參數站號須為 1~254");
  // Registering them in configured_devices comes with the controller registry.
  return {};
}

}  // namespace veko::server
