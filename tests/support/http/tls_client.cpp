/*
 * Runs one TLS exchange over a blocking loopback socket: set up the context, shake hands, write
 * the request, then read until the server closes or a read fails. The options must be applied
 * before SSL_connect, as they decide which versions and certificates the handshake accepts. A
 * failed handshake returns early with its reason and an empty response.
 */
#include "support/http/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <memory>

namespace veko::test {

TlsExchange tls_exchange(std::uint16_t port, std::string_view request, const TlsExchangeOptions& o) {
  TlsExchange out;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (o.min_version) SSL_CTX_set_min_proto_version(ctx.get(), o.min_version);
  if (o.max_version) {
    // OpenSSL's default security level can refuse old protocol versions, so a lowered maximum also
    // needs level 0.
    SSL_CTX_set_max_proto_version(ctx.get(), o.max_version);
    SSL_CTX_set_security_level(ctx.get(), 0);
  }
  if (!o.ca_der.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(o.ca_der.data());
    X509* ca = d2i_X509(nullptr, &p, static_cast<long>(o.ca_der.size()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
    // The store holds its own reference to the certificate, so this one is released here.
    X509_free(ca);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  web::Fd fd = connect_loopback(port);
  // Twenty seconds without data fails the read instead of hanging the test.
  const timeval t{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  if (!o.verify_host.empty()) {
    SSL_set_tlsext_host_name(ssl.get(), o.verify_host.c_str());
    SSL_set1_host(ssl.get(), o.verify_host.c_str());
  }
  if (SSL_connect(ssl.get()) != 1) {
    char buf[256] = "handshake failed";
    if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof(buf));
    ERR_clear_error();
    out.error = buf;
    return out;
  }
  out.handshake_ok = true;
  std::string_view rest = request;
  while (!rest.empty()) {
    const int n = SSL_write(ssl.get(), rest.data(), static_cast<int>(rest.size()));
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string raw;
  char buf[16384];
  while (true) {
    const int n = SSL_read(ssl.get(), buf, sizeof(buf));
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ERR_clear_error();
  out.response = parse_raw_response(std::move(raw));
  return out;
}

}  // namespace veko::test
