// A controller's address as the device forms send it (transport, branch, host,
// port, node), checked against the address rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "web/http/text.h"

namespace veko::web {

struct ControllerAddress {
  std::string address;  // host:port, [v6]:port, or b<branch>/… behind a branch host
  std::uint8_t node = 0;
  std::optional<std::int64_t> branch;
};

Result<ControllerAddress> controller_address_from_form(const QueryMap& form);

}  // namespace veko::web
