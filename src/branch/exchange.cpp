#include "branch/exchange.h"

#include <charconv>

namespace veko::branch {

std::optional<BranchKey> parse_branch_device_key(const std::string& text) {
  if (text.size() < 4 || text[0] != 'b') return std::nullopt;
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash < 2 || slash + 1 >= text.size()) return std::nullopt;
  std::int64_t id = 0;
  auto [p, ec] = std::from_chars(text.data() + 1, text.data() + slash, id);
  if (ec != std::errc{} || p != text.data() + slash || id <= 0) return std::nullopt;
  return BranchKey{id, text.substr(slash + 1)};
}

Result<server::LinkReply> branch_request(const std::string& address, server::ByteView request,
                                         std::chrono::milliseconds timeout, server::ReplyMode mode,
                                         std::uint8_t node) {
  if (parse_branch_device_key(address)) return fail("分店主機目前沒有連線（分店離線）", std::string(server::kNotSent));
  return server::link_exchange(address, request, timeout, mode, node);
}

}  // namespace veko::branch
