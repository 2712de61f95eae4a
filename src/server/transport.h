// The controller link: one request frame to one controller and its reply, over a
// one-shot TCP connection or the kept connection a collector registered, with the
// rules that decide when a reply is complete; and the per-controller operation lock.
//
// Lock order: device_lock(address) first, then the kept-link registry mutex, then
// the kept link's own mutex. Any thread may call; every wait is bounded by the
// timeouts given. Transport errors carry "os error N", "timed out" or
// "無法解析位址" in their text; an error raised before anything was written has
// code kNotSent.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocol/frame.h"

namespace veko::server {

using protocol::Bytes;
using protocol::ByteView;

inline constexpr std::string_view kNotSent = "not_sent";
inline constexpr std::string_view kNoReplyMessage =
    "連得上卡機，但沒有收到回應：可能有其他軟體（例如 701Savelo）正在連線這台卡機，或站號設定不對";

enum class LinkEnd { Complete, Closed, TimedOut, TooLarge, IoError };

struct LinkReply {
  Bytes bytes;
  LinkEnd end = LinkEnd::Complete;
  std::optional<Error> error;  // set when end is IoError
};

// 0: whole frame by its header; 1: length byte; 2: a status frame of `node` anywhere.
enum class ReplyMode { Frame = 0, LengthByte = 1, StatusScan = 2 };

struct LinkTimeouts {
  std::chrono::milliseconds standard{3000};
  std::chrono::milliseconds probe{1500};
};
LinkTimeouts link_timeouts();
// For tests only: shortens the standard and probe timeouts.
void set_link_timeouts(LinkTimeouts t);

bool reply_complete(ReplyMode mode, std::uint8_t node, ByteView bytes);

Result<LinkReply> link_exchange(const std::string& address, ByteView request, std::chrono::milliseconds timeout,
                                ReplyMode mode, std::uint8_t node);

// One request on a new TCP connection of its own (never a kept link), read until
// one whole frame has arrived.
Result<LinkReply> fresh_exchange(const std::string& address, ByteView request, std::chrono::milliseconds connect_timeout,
                                 std::chrono::milliseconds read_timeout);

// Raw reply bytes of one standard exchange; fails only when an I/O error ended it
// before any byte arrived.
Result<Bytes> exchange(const std::string& address, ByteView request);

// One checked exchange: the whole reply frame or the error a user should see.
// Requires: the caller holds device_lock(address).
Result<Bytes> device_request(const std::string& address, ByteView request);

void register_kept_link(const std::string& address);
void unregister_kept_link(const std::string& address);
bool device_busy(const std::string& address);
// True when VEKO_ROVEVA_LINK_MODE is "short" (any letter case); read once.
bool link_mode_short();

// Opens a TCP connection within `timeout` and closes it again; nothing is sent.
Result<void> probe_connect(const std::string& address, std::chrono::milliseconds timeout);

// The operation lock of one controller address; lives as long as the process.
std::mutex& device_lock(const std::string& address);

}  // namespace veko::server
