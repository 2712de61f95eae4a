// Read-only parameter reads of one E-series controller as the device pages and
// the command line show them, and the single H person read under the lock.
// Each takes device_lock(address) itself. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "protocol/commands.h"

namespace veko::server {

Result<protocol::OptionsBlock> read_device_params(const std::string& address, std::uint8_t node);
Result<protocol::RelayTimes> read_relay_times(const std::string& address, std::uint8_t node);
Result<protocol::MasterCardSlots> read_master_card(const std::string& address, std::uint8_t node);
Result<protocol::CtrlUserH> read_user_h_locked(const std::string& address, std::uint8_t node,
                                               std::uint16_t user_addr);

}  // namespace veko::server
