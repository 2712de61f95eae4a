// Controller exchanges addressed either to a local controller or, by a branch
// device key ("b{id}/{device key}"), to a controller behind a branch host.
// Until the branch link exists a branch key is refused as offline and every other
// key goes to the local link unchanged. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/transport.h"

namespace veko::branch {

struct BranchKey {
  std::int64_t branch_id = 0;
  std::string device_key;
};

std::optional<BranchKey> parse_branch_device_key(const std::string& text);

Result<server::LinkReply> branch_request(const std::string& address, server::ByteView request,
                                         std::chrono::milliseconds timeout, server::ReplyMode mode,
                                         std::uint8_t node);

}  // namespace veko::branch
