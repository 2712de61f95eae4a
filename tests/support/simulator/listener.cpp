/*
 * Opens the listening socket and turns a connection's byte stream into whole frames. read_frames
 * appends what it receives to a buffer, take_frame cuts frames from its front, and the callback
 * handles each one, typically replying through send_all.
 */
#include "support/simulator/listener.h"

#include <arpa/inet.h>
#include <poll.h>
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
  // Closes the socket on each later failure, so the caller owns a descriptor only on success. The
  // message is built before the close, which could overwrite errno.
  auto refuse = [&](std::string text) {
    ::close(l.fd);
    return fail(std::move(text));
  };
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return refuse("模擬卡機位址無效：" + ip);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, 8) != 0)
    return refuse(fmt::format("模擬卡機無法開啟 {}:{}：{}", ip, port, std::strerror(errno)));
  // With port 0 the kernel picks the port, so the real number has to be asked for after binding.
  socklen_t len = sizeof a;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

std::optional<Bytes> take_frame(Bytes& buf) {
  while (!buf.empty() && !wire::may_start_frame(buf)) buf.erase(buf.begin());
  auto len = wire::length_at_front(buf);
  // A partial frame stays in the buffer until later bytes complete it.
  if (!len || buf.size() < *len) return std::nullopt;
  Bytes frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
  return frame;
}

bool send_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end the
    // test process.
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void read_frames(int fd, const std::atomic<bool>& stopping, const std::function<bool(const Bytes&)>& on_frame) {
  Bytes buf;
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms timeout lets an idle connection notice stopping.
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t tmp[4096];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.insert(buf.end(), tmp, tmp + n);
    while (auto req = take_frame(buf))
      if (!on_frame(*req)) return;
  }
}

}  // namespace veko::sim
