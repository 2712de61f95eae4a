/*
 * Tests the TCP link to a controller: how replies are judged complete, which error each failure
 * gives, and when a connection is kept and reused. Most tests send through device_request() to a
 * simulator with chosen faults; ScriptedPeer supplies raw bytes for replies that are cut short,
 * malformed or too long. The fake clock makes a link idle without waiting. Kept links are
 * registered by address outside the fixture, so they have to be unregistered after each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "branch/exchange.h"
#include "protocol/commands.h"
#include "server/transport.h"
#include "support/ports.h"
#include "support/fake_clock.h"
#include "support/simulator/controller_sim.h"

namespace veko::server {
namespace {

using namespace std::chrono_literals;
using protocol::build_frame;

// A peer that answers the first request of each connection with fixed bytes and
// then keeps the connection open until the client closes it.
class ScriptedPeer {
 public:
  // Binds to port 0, so the system picks a free port, which getsockname() then reads back. The
  // socket is listening before the thread starts, so a client can connect as soon as the
  // constructor returns. The thread uses this object's members and must start last.
  explicit ScriptedPeer(Bytes answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Gives up after 5 seconds without a client, so that the join in the destructor can't wait
      // forever for a connection.
      if (::poll(&p, 1, 5000) <= 0) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      std::uint8_t buf[512];
      if (::recv(c, buf, sizeof buf, 0) > 0) {
        for (std::size_t done = 0; done < answer_.size();) {
          // send() may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a client
          // that has already closed into an error return instead of a SIGPIPE that would end the
          // test program.
          const ssize_t n = ::send(c, answer_.data() + done, answer_.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      }
      // Waits for the client to close. Until then the client sees no end of stream and must judge
      // the reply by its bytes or its timeout.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~ScriptedPeer() {
    // The thread still uses fd_, so it is joined before the socket is closed. The join returns
    // only once the client has closed its connection.
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Bytes answer_;
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_link_timeouts({200ms, 200ms});
    ASSERT_TRUE(sim.start());
  }
  void TearDown() override {
    // Runs for every test, including those that never registered the address.
    unregister_kept_link(sim.address());
    set_link_timeouts({});
  }
  test::FakeClock fake;
  ScopedClock scoped{fake};
  sim::ControllerSim sim{sim::Series::E, 1};
};

TEST_F(LinkTest, DeviceRequestMessages) {
  const Bytes poll = build_frame(1, 0x18);
  auto ok = device_request(sim.address(), poll);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, build_frame(0, 3, Bytes{1}));

  struct Case {
    const char* name;
    sim::Faults faults;
    std::string message;
  };
  sim::Faults silent, closing, bad, trailing, twice;
  silent.silent = true;
  closing.close_without_reply = true;
  bad.bad_checksum = true;
  trailing.trailing_bytes = true;
  twice.two_frames = true;
  // Silence and a close without reply give the same message. The status frame is 7 bytes long, so
  // two of them make 14, and the trailing case has 2 extra bytes. A valid frame at the front does
  // not rescue either reply.
  const Case cases[] = {
      {"silent", silent, std::string(kNoReplyMessage)},
      {"closes without reply", closing, std::string(kNoReplyMessage)},
      {"bad checksum", bad, "SUM 校驗不符：計算 01 收到 00"},
      {"trailing bytes", trailing, "控制器回應不完整（9 bytes）"},
      {"two frames", twice, "控制器回應不完整（14 bytes）"},
  };
  for (const auto& c : cases) {
    sim.set_faults(c.faults);
    auto r = device_request(sim.address(), poll);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST_F(LinkTest, TransportErrorsCarryTheirMarkers) {
  const Bytes poll = build_frame(1, 0x18);
  const std::string refused = "127.0.0.1:" + std::to_string(test::closed_loopback_port());
  auto r = device_request(refused, poll);
  ASSERT_FALSE(r);
  // 111 is ECONNREFUSED on Linux. kNotSent marks a request that never left, as opposed to one
  // whose answer was lost.
  EXPECT_NE(r.error().message.find("os error 111"), std::string::npos) << r.error().message;
  EXPECT_TRUE(r.error().has_code(kNotSent));

  // The .invalid domain is reserved and never resolves.
  auto unresolved = device_request("no-such-host.invalid:1621", poll);
  ASSERT_FALSE(unresolved);
  EXPECT_NE(unresolved.error().message.find("無法解析位址"), std::string::npos) << unresolved.error().message;
  EXPECT_TRUE(unresolved.error().has_code(kNotSent));

  // The length byte 0x09 promises more than the four bytes that arrive. The junk reply below is
  // just as short, but it does not begin with 0x7E and is reported as a bad header.
  ScriptedPeer four({0x7E, 0x09, 0x00, 0x03});
  auto partial = device_request(four.address(), poll);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, "控制器回應不完整（4 bytes）");

  ScriptedPeer junk({0x11, 0x22, 0x33, 0x44});
  auto header = device_request(junk.address(), poll);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message, "控制器回應標頭無效");
}

TEST_F(LinkTest, KeptLinkReusesOneConnectionAndDropsStaleBytes) {
  register_kept_link(sim.address());
  EXPECT_TRUE(device_busy(sim.address()));
  const Bytes status = build_frame(1, 0x25, Bytes{0xFF, 0xFF, 0xFF});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(device_request(sim.address(), status));
  EXPECT_EQ(sim.connections(), 1u);

  // These bytes arrive before the next request. Left unread, they would be taken for the start of
  // its reply. They are dropped with a note on stderr, and the connection stays in use.
  ASSERT_TRUE(sim.send_stale(3));
  ::testing::internal::CaptureStderr();
  auto r = device_request(sim.address(), build_frame(1, 0x18));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message << " / " << err;
  EXPECT_EQ(*r, build_frame(0, 3, Bytes{1}));
  EXPECT_EQ(err, "卡機長連線送出前丟棄 3 個殘留位元組\n");
  EXPECT_EQ(sim.connections(), 1u);
}

TEST_F(LinkTest, IdleKeptLinkIsProbedBeforeAWriteButNotBeforeARead) {
  register_kept_link(sim.address());
  ASSERT_TRUE(device_request(sim.address(), build_frame(1, 0x18)));
  fake.advance(5s);
  sim.clear_log();
  ASSERT_TRUE(device_request(sim.address(), build_frame(1, 0x20, Bytes{22, 0, 1, 0, 1, 0, 1, 0, 1})));
  // After 5 idle seconds a poll (0x18) goes ahead of the write, so a link that died in the
  // meantime shows up on the poll and not on the write. A read after the same pause goes out
  // directly.
  EXPECT_EQ(sim.received_commands(), (std::vector<std::uint8_t>{0x18, 0x20}));
  fake.advance(5s);
  sim.clear_log();
  ASSERT_TRUE(device_request(sim.address(), build_frame(1, 0x25)));
  EXPECT_EQ(sim.received_commands(), (std::vector<std::uint8_t>{0x25}));
  EXPECT_EQ(sim.connections(), 1u);
}

TEST_F(LinkTest, TwoFramesAtOnceAreNotKept) {
  register_kept_link(sim.address());
  sim::Faults twice;
  twice.two_frames = true;
  sim.set_faults(twice);
  EXPECT_FALSE(device_request(sim.address(), build_frame(1, 0x18)));
  sim.set_faults({});
  ASSERT_TRUE(device_request(sim.address(), build_frame(1, 0x18)));
  // The double reply cost the kept link its connection, so the next request had to open a second
  // one.
  EXPECT_EQ(sim.connections(), 2u);
}

TEST(BranchKeys, BranchControllersAreNotOpenedLocally) {
  auto key = branch::parse_branch_device_key("b12/10.0.0.5:1621@3");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->branch_id, 12);
  EXPECT_EQ(key->device_key, "10.0.0.5:1621@3");
  // The branch number must be present, numeric and above zero; without the prefix the text is an
  // ordinary address.
  for (const char* not_branch : {"b0/x@1", "b/x@1", "bx/x@1", "10.0.0.5:1621"})
    EXPECT_FALSE(branch::parse_branch_device_key(not_branch)) << not_branch;
  auto r = device_request("b12/10.0.0.5:1621@3", build_frame(3, 0x18));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "分店主機目前沒有連線（分店離線）");
  EXPECT_TRUE(r.error().has_code(kNotSent));
}

TEST(ReplyComplete, ModesAndCaps) {
  Bytes status = build_frame(0, 3, Bytes{3, 0, 0});
  // A false start: 0x7E opens a frame that never becomes valid. The scan has to move past it to
  // the real status and ignore the 0x99 behind it.
  Bytes junk_then_status{0x7E, 0x01, 0x55};
  junk_then_status.insert(junk_then_status.end(), status.begin(), status.end());
  junk_then_status.push_back(0x99);
  EXPECT_TRUE(reply_complete(ReplyMode::StatusScan, 3, junk_then_status));
  EXPECT_FALSE(reply_complete(ReplyMode::StatusScan, 4, junk_then_status));
  // The queue status layout has no node byte and is still a complete status.
  EXPECT_TRUE(reply_complete(ReplyMode::StatusScan, 4, build_frame(0, 3, Bytes(15, 0))));
  // One byte short of the queue layout, so the first data byte counts as the node again, and 0 is
  // not 4.
  EXPECT_FALSE(reply_complete(ReplyMode::StatusScan, 4, build_frame(0, 3, Bytes(14, 0))));
  EXPECT_FALSE(reply_complete(ReplyMode::Frame, 0, Bytes{0x7E, 0x09, 0, 3, 1}));
  // This mode only counts: length 1 and one byte after it is complete, with no checksum test.
  EXPECT_TRUE(reply_complete(ReplyMode::LengthByte, 0, Bytes{0x7E, 0x01, 0x00}));

  // One byte over the 70000 limit, and zeros never form a frame. The exchange still returns a
  // result, with TooLarge as its end; the bound below leaves room for a last read of up to 512
  // bytes.
  ScriptedPeer endless(Bytes(70001, 0x00));
  auto r = link_exchange(endless.address(), build_frame(1, 0x18), 500ms, ReplyMode::Frame, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, LinkEnd::TooLarge);
  EXPECT_LE(r->bytes.size(), 70000u + 512);
}

}  // namespace
}  // namespace veko::server
