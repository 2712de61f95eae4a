// The veko.local responder: which datagrams it answers, and with which address.
#include "lan/name_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "support/http/client.h"
#include "support/scoped_env.h"

namespace veko::lan {
namespace {

using host_net::Ipv4;

// Builds a DNS packet with one question. The name is passed as raw bytes, so a test can also hand
// in malformed names that label_name would not produce.
std::vector<std::uint8_t> query(std::vector<std::uint8_t> name, std::uint16_t qtype, std::uint8_t flags = 0,
                                std::uint16_t qclass = 1) {
  // The twelve header bytes: id 0x1234, two flag bytes, then four 16-bit counts. Index 5 is the
  // low byte of the question count, which the "no question" case sets to 0.
  std::vector<std::uint8_t> q{0x12, 0x34, flags, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  q.insert(q.end(), name.begin(), name.end());
  // Type and class go out high byte first: class 0x8001 becomes 0x80, 0x01.
  q.push_back(static_cast<std::uint8_t>(qtype >> 8));
  q.push_back(static_cast<std::uint8_t>(qtype));
  q.push_back(static_cast<std::uint8_t>(qclass >> 8));
  q.push_back(static_cast<std::uint8_t>(qclass));
  return q;
}

// Writes each label after a length byte and closes the name with a zero. "veko" and "local" give 1
// + 4 + 1 + 5 + 1 = 12 bytes.
std::vector<std::uint8_t> label_name(std::initializer_list<std::string_view> labels) {
  std::vector<std::uint8_t> out;
  for (auto l : labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// The fixed headless address stands first on purpose: the choice below must not simply take the
// first entry.
const std::vector<Ipv4> kAddresses{{10, 77, 0, 1}, {192, 168, 5, 2}};

TEST(NameResponder, AnswersOnlyAOrAnyQuestionsForTheName) {
  const auto veko = label_name({"veko", "local"});
  // The top bit of 0x84 marks a packet as a response, which must not be answered again. Class
  // 0x8001 is class 1 with the mDNS unicast-response bit set. In "label past the end" the length
  // byte promises nine bytes and one follows.
  struct Case {
    std::string what;
    std::vector<std::uint8_t> datagram;
    bool answered;
  } cases[] = {
      {"A", query(veko, 1), true},
      {"mixed case", query(label_name({"VEKO", "Local"}), 1), true},
      {"ANY", query(veko, 255), true},
      {"unicast-response class", query(veko, 1, 0, 0x8001), true},
      {"AAAA", query(veko, 28), false},
      {"other name", query(label_name({"veko", "lan"}), 1), false},
      {"response flag", query(veko, 1, 0x84), false},
      // 0xC0 0x0C would expand to a name elsewhere in the packet.
      {"compression pointer", query({0xC0, 0x0C}, 1), false},
      {"label past the end", std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'v'}, false},
      {"no QCLASS", [&] { auto q = query(veko, 1); q.pop_back(); q.pop_back(); return q; }(), false},
      {"no question", [&] { auto q = query(veko, 1); q[5] = 0; return q; }(), false},
      {"short header", std::vector<std::uint8_t>(11, 0), false},
      {"label not UTF-8", query(label_name({"ve\xff" "o", "local"}), 1), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mdns_answer(c.datagram, Ipv4{192, 168, 5, 40}, kAddresses).has_value(), c.answered) << c.what;
}

TEST(NameResponder, ChoosesTheAddressOfTheSendersNetwork) {
  const auto q = query(label_name({"veko", "local"}), 1);
  struct Case {
    std::optional<Ipv4> sender;
    std::vector<Ipv4> addresses;
    std::optional<Ipv4> chosen;
  } cases[] = {
      {Ipv4{192, 168, 5, 40}, kAddresses, Ipv4{192, 168, 5, 2}},
      {Ipv4{172, 16, 0, 9}, kAddresses, Ipv4{192, 168, 5, 2}},
      {Ipv4{10, 77, 0, 7}, kAddresses, Ipv4{10, 77, 0, 1}},
      {std::nullopt, kAddresses, Ipv4{192, 168, 5, 2}},
      {Ipv4{172, 16, 0, 9}, {{10, 77, 0, 1}}, Ipv4{10, 77, 0, 1}},
      {Ipv4{172, 16, 0, 9}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = mdns_answer(q, c.sender, c.addresses);
    const std::string what = c.sender ? host_net::ipv4_text(*c.sender) : "IPv6";
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(a.has_value(), c.chosen.has_value()) << what;
    if (a) {
      // The address starts at byte 34: 12 for the header, 12 for the name, then type 2, class 2,
      // lifetime 4 and length 2.
      EXPECT_EQ(host_net::ipv4_text({(*a)[34], (*a)[35], (*a)[36], (*a)[37]}), host_net::ipv4_text(*c.chosen))
          << what;
    }
  }
}

// Binds to loopback; port 0 lets the system pick a free one, which bound_port then reads back. The
// five-second receive timeout keeps a missing answer from blocking the test.
web::Fd udp_socket(std::uint16_t port) {
  web::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const timeval t{5, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
  return s;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(NameResponder, AnswersAQueryOnTheTestPortWithThe38Bytes) {
  test::ScopedEnv env;
  env.set("VEKO_ROVEVA_HEADLESS", "1");
  host_net::set_interface_lister([] {
    return std::optional(std::vector<host_net::InterfaceAddress>{{"en0", true, false, Ipv4{127, 0, 0, 1}, true}});
  });
  // Answers go to a port of their own and not back to the sender, so one socket listens and
  // another sends. The listener is bound before the responder starts and so cannot miss the first
  // answer.
  web::Fd listener = udp_socket(0);
  const std::uint16_t answer_port = bound_port(listener.get());
  const std::uint16_t responder_port = test::free_loopback_port();
  std::thread responder([&] {
    run_lan_name_responder({"127.0.0.1", responder_port, "127.0.0.1", answer_port});
  });
  web::Fd client = udp_socket(0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(responder_port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  auto send = [&](const std::vector<std::uint8_t>& d) {
    ::sendto(client.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  std::uint8_t buf[128];
  ssize_t n = -1;
  // The responder may not have bound yet: repeat the query until an answer comes.
  for (int i = 0; i < 50 && n < 0; ++i) {
    send(query(label_name({"veko", "local"}), 28));  // never answered
    send(query(label_name({"veko", "local"}), 1));
    // Shortens the listener's timeout to 0.1 seconds, so 50 rounds take about five seconds at
    // most.
    const timeval t{0, 100000};
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    n = ::recv(listener.get(), buf, sizeof(buf), 0);
  }
  // Comes before the assertions, since a failing ASSERT_EQ would leave the test without resetting
  // the shared lister.
  host_net::set_interface_lister(nullptr);
  // The id is echoed, 0x84 0x00 marks an authoritative response, and the counts say no question
  // and one answer. After the name come type A, class 1 with the cache-flush bit, a lifetime of
  // 120 seconds, length 4 and the address: 12 + 12 + 10 + 4 = 38 bytes.
  const std::vector<std::uint8_t> expected{0x12, 0x34, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 0,
                                           4, 'v', 'e', 'k', 'o', 5, 'l', 'o', 'c', 'a', 'l', 0,
                                           0, 1, 0x80, 0x01, 0, 0, 0, 120, 0, 4, 10, 77, 0, 1};
  ASSERT_EQ(n, 38);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), expected);
  // A shutdown of the responder's socket is not possible from here; a datagram
  // that makes it fail does not exist either, so it stays detached.
  responder.detach();
}

}  // namespace
}  // namespace veko::lan
