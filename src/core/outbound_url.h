// The parts of an address the system is asked to send to (webhooks, push
// endpoints) and the host-name rules both refuse before any resolution: names
// that mean this machine or an internal network, and numeric forms that some
// resolvers read as addresses (127.1, 0x7f.1). Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko {

struct OutboundUrl {
  std::string scheme;                    // lower case
  std::optional<std::string> authority;  // none without "//"
  std::string host;                      // lower case, no brackets, no trailing dots
  std::string port;                      // digits as written, "" when none
};

// Fails (empty message) when the text has no scheme, a bad bracket literal or a
// port that is not digits; callers give their own message.
Result<OutboundUrl> split_outbound_url(std::string_view url);

// "localhost", "instance-data", and names under .localhost, .local, .internal.
bool is_internal_host_name(std::string_view host);

// Every label decimal or "0x" hexadecimal (a host that is not a standard IP literal).
bool is_non_standard_numeric_host(std::string_view host);

// A standard IPv4 or IPv6 literal.
bool is_ip_literal(std::string_view host);

}  // namespace veko
