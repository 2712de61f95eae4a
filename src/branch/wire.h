// The relayed-exchange messages of the branch link: the head office's request
// "x" and the branch host's reply "r", the error categories they carry, and the
// branch host's checks of a request before anything goes to a controller.
// Stateless; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_strict.h"
#include "server/transport.h"

namespace veko::branch {

// The wire name of an error's category ("timed_out", "refused", ... or "other").
std::string wire_error_name(const Error& error);
// A wire name outside the table reads as "other".
std::string wire_error_kind(std::string_view name);

std::string read_until_wire(server::ReplyMode mode, std::uint8_t node);

// Timeouts above 30 s are sent as 30000 ms.
std::chrono::milliseconds capped_relay_timeout(std::chrono::milliseconds timeout);

std::string relay_request_json(std::uint64_t id, std::string_view controller_address, server::ByteView frame,
                               std::chrono::milliseconds timeout, server::ReplyMode mode, std::uint8_t node);

// The reply message for an exchange carried out (outcome) or not (error).
std::string relay_reply_json(std::uint64_t id, const Result<server::LinkReply>& result);

// The head office's reading of a reply: the outcome, or the error it stands for.
// A "sent": false reply is the only error that carries code kNotSent.
Result<server::LinkReply> read_relay_reply(const OrderedJson& reply);

// A request the branch host may carry out.
struct RelayJob {
  std::uint64_t id = 0;
  std::string address;
  server::Bytes frame;
  std::chrono::milliseconds timeout{0};
  server::ReplyMode mode = server::ReplyMode::Frame;
  std::uint8_t node = 0;
};

// Checks an "x" message; a refusal is the complete "sent": false reply text.
std::expected<RelayJob, std::string> check_relay_request(const OrderedJson& message);

// 10/8, 172.16/12, 192.168/16, fc00::/7 and IPv4-mapped forms of the IPv4
// ranges; loopback too while VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES is "1".
bool relay_address_allowed(std::string_view ip);

}  // namespace veko::branch
