/*
 * Serves TLS connections with the certificate files of the LAN folder. Loading reads the files,
 * builds a checked OpenSSL context and swaps it into one shared slot, from which callers take a
 * reference for new connections. A stream performs the handshake under a deadline and then reads
 * and writes through blocking calls bounded by socket timeouts. After a failed handshake, read or
 * write it switches to quiet shutdown, so that its destructor sends no close notification on a
 * broken connection.
 */
#include "lan/tls.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "lan/certificates.h"

namespace veko::lan {
namespace {

std::shared_mutex slot_mutex;
// Guarded by slot_mutex; null until a load succeeds and again after one fails.
std::shared_ptr<const TlsConfig> slot;

std::string tls_error(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return fmt::format("{}：{}", what, buf);
}

timeval to_timeval(std::chrono::milliseconds d) {
  // A zero timeval would mean waiting without limit, so anything shorter is raised to 1 ms. 2500
  // ms becomes 2 s and 500000 µs.
  if (d.count() < 1) d = std::chrono::milliseconds(1);
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

void set_read_timeout(int fd, std::chrono::milliseconds d) {
  const timeval t = to_timeval(d);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
}

web::SocketAddress address_of(int fd, bool peer) {
  web::SocketAddress a;
  a.length = sizeof(a.storage);
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
  if (rc != 0) a = web::SocketAddress{};
  return a;
}

}  // namespace

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsConfig>> build_tls_config(std::string_view server_der, std::string_view ca_der,
                                                          std::string_view key_der) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return fail(tls_error("無法建立 TLS 設定"));
  // The configuration owns the context from here on, so the early returns below release it.
  auto config = std::make_shared<const TlsConfig>(raw);
  SSL_CTX* ctx = config->get();
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) return fail(tls_error("無法建立 TLS 設定"));
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(server_der.size()),
                                   reinterpret_cast<const unsigned char*>(server_der.data())) != 1)
    return fail(tls_error("伺服器憑證無法使用"));
  const auto* p = reinterpret_cast<const unsigned char*>(ca_der.data());
  X509* ca = d2i_X509(nullptr, &p, static_cast<long>(ca_der.size()));
  if (!ca) return fail(tls_error("根憑證無法使用"));
  // On success the context owns ca, so it is freed here only on failure. The root is sent along
  // with the server certificate.
  if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
    X509_free(ca);
    return fail(tls_error("根憑證無法使用"));
  }
  const auto* k = reinterpret_cast<const unsigned char*>(key_der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(key_der.size()));
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  // Accepts null, so the failed decode needs no branch of its own.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) return fail(tls_error("伺服器金鑰無法使用"));
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own reference to the key; this drops the local one.
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) return fail(tls_error("伺服器金鑰與憑證不相符"));
  return config;
}

Result<void> load_lan_tls_config(const std::string& database_path) {
  const std::string folder = lan_cert_folder(database_path);
  auto build = [&]() -> Result<std::shared_ptr<const TlsConfig>> {
    VEKO_TRY_ASSIGN(std::string server, read_lan_cert_file(folder, "server.der"));
    VEKO_TRY_ASSIGN(std::string ca, read_lan_cert_file(folder, "ca.der"));
    VEKO_TRY_ASSIGN(std::string key, read_lan_cert_file(folder, "server-key.der"));
    return build_tls_config(server, ca, key);
  };
  // Files are read and parsed before the lock is taken, so readers of the slot wait only for the
  // swap.
  auto built = build();
  std::unique_lock lock(slot_mutex);
  // A failure empties the slot and does not keep the earlier configuration. Connections already
  // open go on, since each SSL object holds a reference to its context.
  slot = built ? *built : nullptr;
  if (!built) return fail(built.error());
  return {};
}

std::shared_ptr<const TlsConfig> current_lan_tls_config() {
  std::shared_lock lock(slot_mutex);
  return slot;
}

// The addresses are read through the member fd_, because the parameter has been moved from.
TlsStream::TlsStream(web::Fd fd, SSL* ssl)
    : fd_(std::move(fd)), ssl_(ssl), peer_(address_of(fd_.get(), true)), local_(address_of(fd_.get(), false)) {}

TlsStream::~TlsStream() {
  // Close notification first, so the browser sees a clean end of the answer.
  (void)SSL_shutdown(ssl_);
  SSL_free(ssl_);
}

// Runs the handshake until it succeeds, fails or passes the deadline. Until the stream exists, ssl
// must be freed by hand; afterwards the stream's destructor does it.
Result<std::unique_ptr<TlsStream>> TlsStream::accept(web::Fd fd, const TlsConfig& config,
                                                     std::chrono::steady_clock::time_point deadline) {
  SSL* ssl = SSL_new(config.get());
  if (!ssl) return fail(tls_error("無法建立 TLS 連線"));
  if (SSL_set_fd(ssl, fd.get()) != 1) {
    SSL_free(ssl);
    return fail(tls_error("無法建立 TLS 連線"));
  }
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(fd), ssl));
  while (true) {
    // The cast drops fractions, so 0.4 ms left already counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      SSL_set_quiet_shutdown(ssl, 1);
      return fail("TLS handshake deadline", std::string(web::kTimeout));
    }
    // Set anew in each round: with a deadline 2 s away and 1.5 s used, the next read waits at most
    // 500 ms.
    set_read_timeout(stream->fd_.get(), left);
    const int rc = SSL_accept(ssl);
    if (rc == 1) return stream;
    const int err = SSL_get_error(ssl, rc);
    // On this blocking socket, it means that a timeout or a signal ended the wait; the loop then
    // checks the deadline again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
    SSL_set_quiet_shutdown(ssl, 1);
    return fail(tls_error("TLS 交握失敗"));
  }
}

// The read value lasts until the next read_some, which sets its own; the write value stays in
// force for write_all.
Result<void> TlsStream::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  const timeval r = to_timeval(read), w = to_timeval(write);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof(r)) != 0 ||
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof(w)) != 0)
    return fail(fmt::format("無法設定連線逾時：{}", std::strerror(errno)));
  return {};
}

// Returns as soon as some bytes are there. Zero means the end of the stream, or an empty buffer; a
// wait that runs out is an error with the timeout code.
Result<std::size_t> TlsStream::read_some(std::span<char> buf, std::chrono::milliseconds wait) {
  if (buf.empty()) return std::size_t{0};
  set_read_timeout(fd_.get(), wait);
  while (true) {
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
    if (rc == 1) return got;
    const int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // A signal cut the wait short. The call is repeated with the full wait; a real timeout
      // leaves a different errno.
      if (errno == EINTR) continue;
      return fail("讀取逾時", std::string(web::kTimeout));
    }
    ERR_clear_error();
    // A peer that closed without a close notification ends the stream as well.
    if (err == SSL_ERROR_SYSCALL && errno == 0) return std::size_t{0};
    SSL_set_quiet_shutdown(ssl_, 1);
    return fail("讀取連線失敗");
  }
}

// Sends everything or fails; after a failure part of the bytes may already have gone out.
Result<void> TlsStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    const int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
    if (rc != 1) {
      const int err = SSL_get_error(ssl_, rc);
      // OpenSSL wants an interrupted write repeated with the same data, and bytes is unchanged at
      // this point. An expired send timeout has another errno and ends in the failure below.
      if (err == SSL_ERROR_WANT_WRITE && errno == EINTR) continue;
      ERR_clear_error();
      SSL_set_quiet_shutdown(ssl_, 1);
      return fail("寫入連線失敗");
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace veko::lan
