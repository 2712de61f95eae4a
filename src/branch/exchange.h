// Controller exchanges addressed either to a local controller or, by a branch
// address ("b{id}/{IP:port}"), to a controller behind a branch host over that
// branch's link. Once a request has left for the branch every failure is an
// open result (never code kNotSent): the caller must not resend it.
// Thread-safe: any number of callers, also for one branch.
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
