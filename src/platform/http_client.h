// The system's one outgoing HTTP client (libcurl): official data sources, the cloud
// service, webhooks and cameras all call it. Every request has a whole-request time
// limit and a body cap enforced while reading; redirects are never followed and
// only http and https are spoken, so a URL from outside cannot reach `file://` or
// bounce to another host. Certificates are verified. Thread-safe: each call uses
// its own handle. Host names may be resolved by the caller's resolver (which can
// refuse them); tests install a name table and a connector that leads a resolved
// address to a loopback receiver, while the address checks still see the address
// that was resolved.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace veko::platform {

enum class IpFamily { any, v4, v6 };

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Addresses (text form) of a host name, or the reason it may not be used.
using NameResolver = std::function<Result<std::vector<std::string>>(const std::string& host, IpFamily family)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when non-empty or when the method is not GET/HEAD
  std::chrono::milliseconds timeout{10'000};
  std::chrono::milliseconds connect_timeout{5'000};
  std::size_t max_body = 2 * 1024 * 1024;
  IpFamily family = IpFamily::any;
  // When set, each resolved address (text form) is asked before connecting; a
  // refusal fails the request with code "address_refused".
  std::function<bool(const std::string& ip)> allow_address;
  std::string ca_file;  // extra trust anchors (PEM); empty: the system's
  // Off only for a device on the local network that the operator allowed to
  // keep a self-signed certificate (cameras); callers decide who qualifies.
  bool verify_tls = true;
  // When set, a host name (not an IP literal) is resolved through it before the
  // transfer; its refusal fails the request with "io: {}" and code "resolve".
  NameResolver resolver;
  // An answer of 400 to 599 fails with "http status: {}" and code "http_status".
  bool reject_error_status = false;
  // When set, the body goes to it block by block (with the answer's status and
  // headers) instead of into the response; max_body still bounds the bytes read.
  // Returning false ends the transfer with code "sink".
  std::function<bool(long status, const HttpHeaders& headers, std::string_view block)> body_sink;
  // When above zero, a transfer that receives nothing for this long fails with
  // code "timeout" (read and write limits of long downloads).
  std::chrono::milliseconds stall_timeout{0};
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names as sent, in order
  std::string body;

  // The first header of that name (ASCII case ignored), or "".
  std::string header(std::string_view name) const;
};

// Error codes: "scheme" (not http/https), "too_large" (body over max_body), "sink",
// "timeout", "address_refused", "resolve", "http_status", "tls", "connect"
// (everything else on the way).
// The message is Traditional Chinese with libcurl's own detail after it.
Result<HttpResponse> http_request(const HttpRequest& request);

// Shorthand for a GET with the default limits.
Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout,
                              std::size_t max_body);

// The system's name resolution (or the test table), restricted to the family.
Result<std::vector<std::string>> resolve_host_name(const std::string& host, IpFamily family);

// Test seams, installed while no request runs; an empty function removes them.
// The name table answers resolve_host_name; the connector turns a checked
// address and port into the one actually dialled (same family only).
void set_test_name_table(NameResolver table);
using Connector = std::function<std::optional<std::pair<std::string, std::uint16_t>>(const std::string& ip,
                                                                                      std::uint16_t port)>;
void set_test_connector(Connector connector);

}  // namespace veko::platform
