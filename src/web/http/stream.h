// Sockets: the RAII descriptor, socket addresses, the byte stream every router
// reads and writes through (plain TCP here; TLS streams implement the same
// interface), and the listening socket.
// Thread-safety: a Stream belongs to the one thread that serves its connection.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko::web {

inline constexpr std::string_view kTimeout = "timeout";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // "127.0.0.1" or "::1" (no brackets).
  std::string ip() const;
  std::uint16_t port() const;
  // "127.0.0.1:7010" or "[::1]:7010".
  std::string text() const;
  bool is_ipv6() const { return storage.ss_family == AF_INET6; }
  // 127.0.0.0/8 or ::1 (an IPv4-mapped address does not count).
  bool is_loopback() const;

  static SocketAddress ipv4(std::string_view dotted, std::uint16_t port);
};

// Whether the text is an IPv4 or IPv6 address.
bool parse_ip(std::string_view text);

// Resolves "host:port" with the system resolver.
Result<std::vector<SocketAddress>> resolve_host_port(std::string_view host_port);

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) = 0;
  // Reads at most buf.size() bytes, waiting at most `wait`; 0 means the peer closed.
  // A wait that ran out fails with code kTimeout.
  virtual Result<std::size_t> read_some(std::span<char> buf, std::chrono::milliseconds wait) = 0;
  virtual Result<void> write_all(std::string_view bytes) = 0;
  virtual const SocketAddress& peer() const = 0;
  virtual const SocketAddress& local() const = 0;
};

class TcpStream final : public Stream {
 public:
  // Takes an accepted or connected socket.
  explicit TcpStream(Fd fd);
  // With the addresses already known (from accept and the listener), saving the
  // two system calls that would ask for them again.
  TcpStream(Fd fd, const SocketAddress& peer, const SocketAddress& local);
  Result<void> set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) override;
  Result<std::size_t> read_some(std::span<char> buf, std::chrono::milliseconds wait) override;
  Result<void> write_all(std::string_view bytes) override;
  const SocketAddress& peer() const override { return peer_; }
  const SocketAddress& local() const override { return local_; }
  int fd() const { return fd_.get(); }

 private:
  // Timeouts are applied to the socket only when a read or write has to wait: most
  // requests arrive whole and most answers fit the send buffer, and then the
  // socket options would cost more system calls than the exchange itself.
  Result<void> apply_timeout(int option, std::chrono::milliseconds wanted, std::chrono::milliseconds& applied);

  Fd fd_;
  SocketAddress peer_;
  SocketAddress local_;
  std::optional<std::chrono::milliseconds> write_timeout_;
  std::chrono::milliseconds read_applied_{0};
  std::chrono::milliseconds write_applied_{0};
};

// A bound, listening TCP socket.
class Listener {
 public:
  static Result<Listener> bind(const SocketAddress& address);
  const SocketAddress& address() const { return address_; }
  // An accepted socket; code "closed" once the listener has ended, other codes for
  // errors worth retrying (too many open files, aborted connections). The second
  // form also gives the peer's address.
  Result<Fd> accept();
  Result<Fd> accept(SocketAddress& peer);
  // Whether address() is the local address of every accepted socket (not a
  // wildcard address).
  bool bound_to_one_address() const;
  int fd() const { return fd_.get(); }

 private:
  Listener(Fd fd, SocketAddress address) : fd_(std::move(fd)), address_(address) {}
  Fd fd_;
  SocketAddress address_;
};

// Plain blocking write of everything, for answers sent outside a Stream.
Result<void> send_all(int fd, std::string_view bytes);

}  // namespace veko::web
