// A TLS client for tests of the LAN HTTPS listener: connects to a loopback port,
// optionally checks the chain against a root certificate and a host name, sends
// exact request bytes and returns everything received until the server closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/http/client.h"

namespace veko::test {

struct TlsExchangeOptions {
  std::string ca_der;       // when set, the chain must verify against this root
  std::string verify_host;  // checked against the certificate's names when set
  int max_version = 0;      // e.g. TLS1_1_VERSION; 0 = library default
  int min_version = 0;
};

struct TlsExchange {
  bool handshake_ok = false;
  std::string error;  // why the handshake failed
  RawResponse response;
};

TlsExchange tls_exchange(std::uint16_t port, std::string_view request, const TlsExchangeOptions& options = {});

}  // namespace veko::test
