/*
 * Opens one non-blocking TCP stream, optionally wraps it in TLS, and moves bytes over it with a
 * limit on each wait. Opening resolves the name, tries the addresses in turn and then drives the
 * handshake; writing and reading afterwards take the TLS or the plain path by whether tls_ is set.
 * Because the descriptor never blocks, an operation that cannot go on says so, and the code polls
 * for the direction it needs before trying again.
 */
#include "branch/link_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace veko::branch {

// Owns both OpenSSL handles; either may still be null when setup stopped early, hence the checks.
struct LinkSocket::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

LinkSocket::~LinkSocket() {
  // Members are destroyed after this body, so without the reset the descriptor would be closed
  // while the SSL object still referred to it. SSL_set_fd does not pass on ownership, so the close
  // below is the only one.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int connect_one(const addrinfo* ai, std::chrono::milliseconds timeout) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  // A pending connect makes the socket writable when it succeeds and also when it fails, so
  // SO_ERROR must be read to tell the two apart.
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_fd(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

}  // namespace

Result<std::unique_ptr<LinkSocket>> LinkSocket::open(const std::string& host, std::uint16_t port, bool tls,
                                                     std::chrono::milliseconds connect_timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo takes an IPv6 literal without brackets: "[::1]" has 5 characters, and 3 of them
  // from index 1 give "::1".
  const std::string name = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0)
    return fail(::gai_strerror(rc), "resolve");
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  if (!found) return fail("", "resolve");
  std::unique_ptr<LinkSocket> s(new LinkSocket());
  // The limit applies to each address: two silent ones at 5000 ms each take about 10 seconds.
  for (const addrinfo* ai = found; ai && s->fd_ < 0; ai = ai->ai_next) s->fd_ = connect_one(ai, connect_timeout);
  if (s->fd_ < 0) return fail("連不上總公司", "connect");
  const int on = 1;
  ::setsockopt(s->fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!tls) return s;
  s->tls_ = std::make_unique<Tls>();
  s->tls_->ctx = SSL_CTX_new(TLS_client_method());
  if (!s->tls_->ctx || SSL_CTX_set_default_verify_paths(s->tls_->ctx) != 1) return fail("TLS 初始化失敗", "connect");
  SSL_CTX_set_verify(s->tls_->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(s->tls_->ctx, TLS1_2_VERSION);
  s->tls_->ssl = SSL_new(s->tls_->ctx);
  SSL* ssl = s->tls_->ssl;
  SSL_set_fd(ssl, s->fd_);
  SSL_set_tlsext_host_name(ssl, name.c_str());
  // The certificate must name the head office, not merely chain to a known CA.
  SSL_set1_host(ssl, name.c_str());
  // One limit covers the whole handshake; each round waits only for what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int e = SSL_get_error(ssl, rc);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || left.count() <= 0 ||
        !wait_fd(s->fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left))
      return fail("總公司沒有回應（TLS 或網路問題）", "connect");
  }
  return s;
}

Result<void> LinkSocket::write_all(std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("連線中斷");
    if (tls_) {
      const int n = SSL_write(tls_->ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int e = SSL_get_error(tls_->ssl, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return fail("連線中斷");
      // `bytes` is unchanged here, so the next round repeats SSL_write with the same buffer and
      // length, as OpenSSL requires.
      wait_fd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left);
      continue;
    }
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      wait_fd(fd_, POLLOUT, left);
    } else {
      return fail("連線中斷");
    }
  }
  return {};
}

Result<std::string> LinkSocket::read_some(std::chrono::milliseconds wait) {
  char buf[8192];
  if (tls_) {
    // Poll sees the socket, not bytes OpenSSL has already decrypted. After a 16384-byte record the
    // first read fills buf with 8192 and the rest is pending, so polling first could wait for data
    // already in hand.
    if (SSL_pending(tls_->ssl) == 0 && !wait_fd(fd_, POLLIN, wait)) return std::string();
    const int n = SSL_read(tls_->ssl, buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    const int e = SSL_get_error(tls_->ssl, n);
    // A readable socket may hold only part of a TLS record; the empty result lets the caller ask
    // again.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return std::string();
    return fail("連線中斷", "eof");
  }
  if (!wait_fd(fd_, POLLIN, wait)) return std::string();
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::string();
  return fail("連線中斷", "eof");
}

}  // namespace veko::branch
