// TLS for the LAN HTTPS listener: the server configuration built from the files of
// the certificate folder (server.der then ca.der as the chain, server-key.der as
// PKCS#8), the one process-wide slot that holds the current configuration, and
// the server side of one TLS connection as a web::Stream.
// Thread-safety: the slot sits behind a reader-writer lock; a connection takes a
// shared reference, so a replacement affects only later connections. A TlsStream
// belongs to the one thread that serves its connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "web/http/stream.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace veko::lan {

class TlsConfig {
 public:
  explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

// TLS 1.2 and 1.3 with the library's safe defaults, no client certificates.
Result<std::shared_ptr<const TlsConfig>> build_tls_config(std::string_view server_der, std::string_view ca_der,
                                                          std::string_view key_der);

// Rebuilds the slot from the certificate folder of the database; on any failure
// the slot is left empty and the failure is given back.
Result<void> load_lan_tls_config(const std::string& database_path);
std::shared_ptr<const TlsConfig> current_lan_tls_config();

class TlsStream final : public web::Stream {
 public:
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The server handshake, finished before `deadline` or failed ("TLS handshake
  // deadline" when the time ran out).
  static Result<std::unique_ptr<TlsStream>> accept(web::Fd fd, const TlsConfig& config,
                                                   std::chrono::steady_clock::time_point deadline);

  Result<void> set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) override;
  Result<std::size_t> read_some(std::span<char> buf, std::chrono::milliseconds wait) override;
  Result<void> write_all(std::string_view bytes) override;
  const web::SocketAddress& peer() const override { return peer_; }
  const web::SocketAddress& local() const override { return local_; }

 private:
  TlsStream(web::Fd fd, SSL* ssl);
  web::Fd fd_;
  SSL* ssl_;
  web::SocketAddress peer_;
  web::SocketAddress local_;
};

}  // namespace veko::lan
