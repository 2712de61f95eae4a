/*
 * Listens on the multicast DNS port and answers address queries for one fixed name. Each datagram
 * goes through a parser that checks header, name and question type and, on a match, builds a
 * complete 38-byte reply. The address in it is picked to suit the sender's network. The loop
 * blocks in recvfrom, keeps no state between datagrams and ends on a receive error.
 */
#include "lan/name_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "web/http/stream.h"
#include "web/http/text.h"

namespace veko::lan {
namespace {

// The fixed address that host_net adds on a headless host; choose prefers others to it.
constexpr host_net::Ipv4 kHeadlessAddress{10, 77, 0, 1};

std::optional<host_net::Ipv4> choose(const std::optional<host_net::Ipv4>& sender,
                                     const std::vector<host_net::Ipv4>& addresses) {
  if (addresses.empty()) return std::nullopt;
  if (sender) {
    for (const auto& a : addresses)
      if (a[0] == (*sender)[0] && a[1] == (*sender)[1] && a[2] == (*sender)[2]) return a;
  }
  for (const auto& a : addresses)
    if (a != kHeadlessAddress) return a;
  return addresses.front();
}

}  // namespace

std::optional<MdnsAnswer> mdns_answer(std::span<const std::uint8_t> d,
                                      const std::optional<host_net::Ipv4>& sender_ipv4,
                                      const std::vector<host_net::Ipv4>& addresses) {
  // A DNS header has 12 bytes. Datagrams with the response bit set or with a question count of
  // zero are ignored, so the responder does not react to replies, its own included.
  if (d.size() < 12 || (d[2] & 0x80) != 0 || (d[4] == 0 && d[5] == 0)) return std::nullopt;
  std::size_t pos = 12;
  std::string name;
  while (true) {
    if (pos >= d.size()) return std::nullopt;
    const std::uint8_t len = d[pos];
    if (len == 0) break;
    // 64 and above includes the compression pointers (0xC0...).
    if (len >= 64) return std::nullopt;
    // The label must end inside the datagram; this check comes before the bytes are touched.
    if (pos + 1 + len > d.size()) return std::nullopt;
    const auto label = d.subspan(pos + 1, len);
    if (!web::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(label.data()), label.size())))
      return std::nullopt;
    if (!name.empty()) name += '.';
    // DNS names ignore ASCII case, so "VEKO.Local" matches too.
    for (std::uint8_t c : label) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    pos += 1 + len;
  }
  // pos stands on the name's closing zero byte; two bytes of type and two of class must follow.
  // For "veko.local" pos is 12 + 5 + 6 = 23, so at least 28 bytes are needed. Questions after the
  // first are not read.
  if (d.size() < pos + 5 || name != "veko.local") return std::nullopt;
  const unsigned qtype = (d[pos + 1] << 8) | d[pos + 2];
  // 1 asks for an IPv4 address, 255 for records of any type.
  if (qtype != 1 && qtype != 255) return std::nullopt;
  const auto chosen = choose(sender_ipv4, addresses);
  if (!chosen) return std::nullopt;
  // Starts zeroed, so bytes not set below are zero. The layout is 12 bytes of header, 12 of name,
  // 2 of type, 2 of class, 4 of TTL, 2 of length and 4 of address, 38 in all.
  MdnsAnswer a{};
  a[0] = d[0];
  a[1] = d[1];
  // Marks a response (0x80) that is authoritative (0x04).
  a[2] = 0x84;
  a[7] = 1;  // ANCOUNT
  constexpr std::uint8_t kName[] = {4, 'v', 'e', 'k', 'o', 5, 'l', 'o', 'c', 'a', 'l', 0};
  std::memcpy(a.data() + 12, kName, sizeof(kName));
  a[25] = 1;     // TYPE A
  a[26] = 0x80;  // cache flush, class IN
  a[27] = 0x01;
  a[31] = 120;  // TTL
  a[33] = 4;
  std::memcpy(a.data() + 34, chosen->data(), 4);
  return a;
}

void run_lan_name_responder(const ResponderOptions& o) {
  web::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return;
  // Beside the host's own multicast DNS service, which holds the same port.
  const int one = 1;
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(o.port);
  if (::inet_pton(AF_INET, o.bind_address.c_str(), &bind_to.sin_addr) != 1) return;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&bind_to), sizeof(bind_to)) != 0) return;
  ip_mreq group{};
  ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  (void)::setsockopt(sock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group));

  // Replies go to the configured group address and not back to the sender.
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(o.answer_port);
  if (::inet_pton(AF_INET, o.answer_address.c_str(), &dest.sin_addr) != 1) return;

  std::array<std::uint8_t, 1500> buf{};
  while (true) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // A signal only interrupts the wait; other errors end the thread's work.
      if (errno == EINTR) continue;
      return;
    }
    const std::span<const std::uint8_t> datagram(buf.data(), static_cast<std::size_t>(n));
    std::optional<host_net::Ipv4> sender;
    if (from.ss_family == AF_INET) {
      host_net::Ipv4 v;
      std::memcpy(v.data(), &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, 4);
      sender = v;
    }
    // Cheap checks first; the address list is read only for a matching query.
    if (!mdns_answer(datagram, sender, {host_net::Ipv4{1, 1, 1, 1}})) continue;
    // The list can be empty although the query matched; then there is no answer.
    const auto answer = mdns_answer(datagram, sender, host_net::host_names_and_addresses().addresses);
    if (!answer) continue;
    (void)::sendto(sock.get(), answer->data(), answer->size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                   sizeof(dest));
  }
}

}  // namespace veko::lan
