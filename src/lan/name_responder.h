// Answers multicast DNS queries for "veko.local" with one IPv4 address of this
// host, so phones can reach a headless host by that name. It only answers; it
// never announces the name unasked.
// Thread-safety: one responder thread; `mdns_answer` is a pure function.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_net/host_net.h"

namespace veko::lan {

using MdnsAnswer = std::array<std::uint8_t, 38>;

// The answer to one datagram, or none when it is not an A or ANY question for
// "veko.local" or there is no address. `sender_ipv4` is none for IPv6 senders.
std::optional<MdnsAnswer> mdns_answer(std::span<const std::uint8_t> datagram,
                                      const std::optional<host_net::Ipv4>& sender_ipv4,
                                      const std::vector<host_net::Ipv4>& addresses);

struct ResponderOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 5353;
  std::string answer_address = "224.0.0.251";
  std::uint16_t answer_port = 5353;
};

// Body of the responder thread; returns when the socket cannot be opened or a
// receive fails.
void run_lan_name_responder(const ResponderOptions& options = {});

}  // namespace veko::lan
