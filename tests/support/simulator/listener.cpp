#include "support/simulator/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veko::sim {

Result<Listener> open_listener(const std::string& ip, std::uint16_t port) {
  Listener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  auto refuse = [&](std::string text) {
    ::close(l.fd);
    return fail(std::move(text));
  };
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return refuse("模擬卡機位址無效：" + ip);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, 8) != 0)
    return refuse(fmt::format("模擬卡機無法開啟 {}:{}：{}", ip, port, std::strerror(errno)));
  socklen_t len = sizeof a;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

std::optional<Bytes> take_frame(Bytes& buf) {
  while (!buf.empty() && !wire::may_start_frame(buf)) buf.erase(buf.begin());
  auto len = wire::length_at_front(buf);
  if (!len || buf.size() < *len) return std::nullopt;
  Bytes frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
  return frame;
}

}  // namespace veko::sim
