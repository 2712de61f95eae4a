/*
 * Sends a controller request either straight to a local controller or, for a branch address, as a
 * relay message over that branch's link. The relay registers a reply channel under a fresh id,
 * writes the frame and blocks until the reply, a closed link or the deadline.
 */
#include "branch/exchange.h"

#include <charconv>

#include "branch/links.h"
#include "branch/wire.h"
#include "branch/ws.h"

namespace veko::branch {

std::optional<BranchKey> parse_branch_device_key(const std::string& text) {
  if (text.size() < 2 || text[0] != 'b') return std::nullopt;
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash < 2) return std::nullopt;
  std::int64_t id = 0;
  auto [p, ec] = std::from_chars(text.data() + 1, text.data() + slash, id);
  // The digits must fill the whole stretch before the slash: "b12/K" gives 12 and "K", while
  // "b12x/K", "b0/K" and "b-3/K" are taken as local addresses.
  if (ec != std::errc{} || p != text.data() + slash || id <= 0) return std::nullopt;
  return BranchKey{id, text.substr(slash + 1)};
}

Result<server::LinkReply> branch_request(const std::string& address, server::ByteView request,
                                         std::chrono::milliseconds timeout, server::ReplyMode mode,
                                         std::uint8_t node) {
  const auto key = parse_branch_device_key(address);
  if (!key) return server::link_exchange(address, request, timeout, mode, node);
  auto link = find_branch_link(key->branch_id);
  if (!link) return fail("分店主機目前沒有連線（分店離線）", std::string(server::kNotSent));
  const std::uint64_t id = next_relay_id();
  auto channel = std::make_shared<ReplyChannel>();
  // Registered before the write, or a quick reply could arrive with no channel waiting.
  link->pending->insert(id, channel);
  const std::string frame =
      encode_ws_frame(kWsText, relay_request_json(id, key->device_key, request, timeout, mode, node));
  {
    // Held for the whole frame so that concurrent requests cannot mix their bytes.
    std::lock_guard lock(link->writer->mutex);
    if (auto w = link->writer->write(frame); !w) {
      link->pending->take(id);
      return fail("送往分店主機時連線中斷；結果不明，不可自動重送", "aborted");
    }
  }
  // Five seconds beyond the relay's own limit, leaving room for the branch's timeout reply to
  // arrive first.
  const auto deadline = std::chrono::steady_clock::now() + capped_relay_timeout(timeout) + std::chrono::seconds(5);
  bool closed = false;
  auto reply = channel->wait_until(deadline, closed);
  // Removed on each outcome, so abandoned ids do not pile up.
  link->pending->take(id);
  if (!reply && closed) return fail("和分店主機的連線中斷；結果不明，不可自動重送", "aborted");
  if (!reply) return fail("分店主機逾時沒有回覆；結果不明，不可自動重送", "timed_out");
  auto doc = parse_json_strict(*reply);
  if (!doc || !doc->is_object()) return fail("分店主機的回覆無法辨識；結果不明，不可自動重送", "invalid_data");
  return read_relay_reply(*doc);
}

}  // namespace veko::branch
