/*
 * Wraps the system's sockets: Listener binds and accepts, TcpStream reads and writes a connected
 * socket, and Fd closes the descriptor when its owner goes. Stream reads and writes first try
 * without blocking; only when the socket is not ready do they set the kernel timeout and repeat
 * the call in blocking mode. Failures come back as an Error carrying the errno text, and the codes
 * kTimeout and "closed" mark a read that waited too long and a listener that has ended. Reads,
 * writes and accepts interrupted by a signal are repeated.
 */
#include "web/http/stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace veko::web {
namespace {

// Reads errno itself, so call it straight after the failed system call, before anything else can
// change errno.
Error errno_error(std::string_view what, std::string code = {}) {
  return Error{fmt::format("{}：{}", what, std::strerror(errno)), std::move(code)};
}

timeval to_timeval(std::chrono::milliseconds d) {
  // A zero timeval means no timeout at all to the kernel, so the shortest wait is 1 ms.
  if (d.count() < 1) d = std::chrono::milliseconds(1);
  // Whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

SocketAddress address_of(int fd, bool peer) {
  SocketAddress a;
  a.length = sizeof(a.storage);
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
  // On failure the address is empty with family 0, for which ip() gives "" and port() gives 0.
  if (rc != 0) a = SocketAddress{};
  return a;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Back to -1, so a second reset or the destructor cannot close a number the system has since
  // given to another file.
  fd_ = -1;
}

std::string SocketAddress::ip() const {
  // Zero-filled, so an address of another family yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof(buf));
  } else if (storage.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

std::uint16_t SocketAddress::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::text() const {
  return is_ipv6() ? fmt::format("[{}]:{}", ip(), port()) : fmt::format("{}:{}", ip(), port());
}

bool SocketAddress::is_loopback() const {
  if (storage.ss_family == AF_INET) {
    const auto a = ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return false;
}

SocketAddress SocketAddress::ipv4(std::string_view dotted, std::uint16_t port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(dotted).c_str(), &in->sin_addr);
  a.length = sizeof(sockaddr_in);
  return a;
}

bool parse_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

Result<std::vector<SocketAddress>> resolve_host_port(std::string_view host_port) {
  // The last colon splits host and port, because an IPv6 host has colons of its own: "[::1]:7010"
  // gives "[::1]" and "7010".
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("位址缺少連接埠：{}", host_port));
  std::string host(host_port.substr(0, colon));
  const std::string port(host_port.substr(colon + 1));
  // The resolver expects IPv6 text without brackets, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Without a socket type the resolver may list the same address once for each type. The family
  // stays open, so IPv4 and IPv6 results can both appear.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return fail(fmt::format("無法解析位址 {}：{}", host_port, ::gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    SocketAddress a;
    // Copied out because the resolver's list is freed before returning.
    std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
    a.length = p->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return fail(fmt::format("位址 {} 沒有可用的網路位址", host_port));
  return out;
}

// fd_ is declared before the two addresses and so is initialised first; the address lookups rely
// on that order.
TcpStream::TcpStream(Fd fd) : fd_(std::move(fd)), peer_(address_of(fd_.get(), true)), local_(address_of(fd_.get(), false)) {}

TcpStream::TcpStream(Fd fd, const SocketAddress& peer, const SocketAddress& local)
    : fd_(std::move(fd)), peer_(peer), local_(local) {}

Result<void> TcpStream::apply_timeout(int option, std::chrono::milliseconds wanted,
                                      std::chrono::milliseconds& applied) {
  if (wanted < std::chrono::milliseconds(1)) wanted = std::chrono::milliseconds(1);
  // The option stays on the socket between calls, so an unchanged value needs no system call. The
  // initial 0 never matches, since wanted is at least 1 ms here.
  if (applied == wanted) return {};
  const timeval t = to_timeval(wanted);
  if (::setsockopt(fd_.get(), SOL_SOCKET, option, &t, sizeof(t)) != 0)
    return std::unexpected(errno_error("無法設定連線逾時"));
  // Recorded only after success, so a failed call is tried again next time.
  applied = wanted;
  return {};
}

Result<void> TcpStream::set_timeouts(std::chrono::milliseconds, std::chrono::milliseconds write) {
  // Every read passes its own wait; only the write timeout is kept.
  write_timeout_ = write;
  return {};
}

Result<std::size_t> TcpStream::read_some(std::span<char> buf, std::chrono::milliseconds wait) {
  // The first try does not block: data already received is returned without touching the timeout.
  int flags = MSG_DONTWAIT;
  while (true) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && flags == MSG_DONTWAIT) {
      VEKO_TRY(apply_timeout(SO_RCVTIMEO, wait, read_applied_));
      // From here recv blocks for at most the timeout just set, so a second EAGAIN means the wait
      // ran out.
      flags = 0;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(errno_error("讀取逾時", std::string(kTimeout)));
    return std::unexpected(errno_error("讀取連線失敗"));
  }
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
  // process.
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT)) {
        if (write_timeout_) VEKO_TRY(apply_timeout(SO_SNDTIMEO, *write_timeout_, write_applied_));
        // The rest of this call stays in blocking mode. With no write timeout set, the socket's
        // current setting decides how long send waits.
        flags = MSG_NOSIGNAL;
        continue;
      }
      return std::unexpected(errno_error("寫入連線失敗"));
    }
    // send may take only part: if 3000 of 5000 bytes went out, the next round sends the remaining
    // 2000.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Leaves the socket's own mode and timeout alone; on failure, part of the bytes may already have
// been sent.
Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("寫入連線失敗"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<Listener> Listener::bind(const SocketAddress& address) {
  // SOCK_CLOEXEC keeps the descriptor from passing to programs started by this process.
  Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno_error("無法建立連線"));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
    return std::unexpected(errno_error(fmt::format("無法使用位址 {}", address.text())));
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(errno_error("無法開始監聽"));
  // Asked back from the socket, so binding to port 0 records the port the kernel picked.
  const SocketAddress bound = address_of(fd.get(), false);
  return Listener(std::move(fd), bound);
}

Result<Fd> Listener::accept() {
  SocketAddress ignored;
  return accept(ignored);
}

Result<Fd> Listener::accept(SocketAddress& peer) {
  while (true) {
    // accept4 overwrites the length with the real size, so it must be reset to the full buffer
    // before each try.
    peer.length = sizeof(peer.storage);
    const int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer.storage), &peer.length, SOCK_CLOEXEC);
    if (c >= 0) return Fd(c);
    if (errno == EINTR) continue;
    // These codes mean the descriptor is closed or no longer listening, so retrying cannot help;
    // on Linux, EINVAL is what accept gives after shutdown.
    if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK)
      return std::unexpected(errno_error("監聽已結束", "closed"));
    return std::unexpected(errno_error("接受連線失敗"));
  }
}

bool Listener::bound_to_one_address() const {
  if (address_.storage.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&address_.storage)->sin_addr.s_addr != htonl(INADDR_ANY);
  if (address_.storage.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(&address_.storage)->sin6_addr;
    // IPv4-mapped addresses also answer false, so the caller does not take address() as the local
    // address for them.
    return !IN6_IS_ADDR_UNSPECIFIED(&a6) && !IN6_IS_ADDR_V4MAPPED(&a6);
  }
  return false;
}

}  // namespace veko::web
