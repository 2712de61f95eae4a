// A head office's tunnel listener with a branch host linked to it over loopback,
// and a simulated controller on 127.0.0.5 behind the branch host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "branch/exchange.h"
#include "branch/host_link.h"
#include "branch/links.h"
#include "branch/registry.h"
#include "branch/tunnel_status.h"
#include "branch/ws.h"
#include "clock/clock.h"
#include "core/json_strict.h"
#include "db/open.h"
#include "protocol/commands.h"
#include "protocol/frame.h"
#include "support/http/client.h"
#include "support/scoped_env.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"
#include "tunnel/listener.h"

namespace veko::tunnel {
namespace {

using namespace std::chrono_literals;

// The body is built first because Content-Length needs its size in bytes. The code is inserted
// without JSON escaping, so it must not hold quotes or backslashes.
std::string pair_request(std::string_view code) {
  const std::string body = fmt::format(R"({{"code":"{}"}})", code);
  return fmt::format("POST /branch/v1/pair HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

// The key is the sample from RFC 6455, so the accept value in the answer is known in advance. With
// upgrade false only the Upgrade header is dropped; Connection and the token stay, leaving a
// single fault in the request.
std::string link_request(std::string_view token, bool upgrade = true) {
  return fmt::format("GET /branch/v1/link HTTP/1.1\r\nHost: h\r\n{}Connection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Authorization: Bearer {}\r\n\r\n",
                     upgrade ? "Upgrade: websocket\r\n" : "", token);
}

// Runs both ends in one process: the head office's listener on accept_, the branch host on host_,
// and the simulated controller behind it. The stop flag of the host, the links flag and the link
// registry are global to the process, so each test must leave them as it found them.
class BranchLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
    head_db_ = head_.file("veko.sqlite");
    auto conn = db::open_database(head_db_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO branches(name, created_at) VALUES ('Taipei', ?1)", clock().now_unix_seconds()));
    branch_id_ = conn->last_insert_rowid();
    auto code = branch::new_pairing_code(*conn, branch_id_, clock().now_unix_seconds());
    ASSERT_TRUE(code);
    code_ = *code;
    // Port 0 lets the system choose a free port. It is read back before the listener is moved into
    // its thread.
    auto listener = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
    ASSERT_TRUE(listener);
    port_ = listener->address().port();
    // Switched on before the accept thread starts, so the first request already finds branch links
    // enabled.
    branch::branch_links_active().store(true);
    accept_ = std::thread(run_tunnel_listener, std::move(*listener), head_db_, stop_);
    ASSERT_TRUE(sim_.start());
  }
  // The host is stopped and joined first, while the listener it is connected to still runs. Its
  // stop flag is then cleared, or the session of the next test would end at once. host_ is not
  // joinable when a test never linked or has joined it itself.
  void TearDown() override {
    branch::branch_host_stop().store(true);
    if (host_.joinable()) host_.join();
    branch::branch_host_stop().store(false);
    stop_->store(true);
    accept_.join();
    branch::branch_links_active().store(false);
  }

  // Types the code in lower case with blanks for hyphens, so each pairing also proves that the
  // head office evens out such input. Gives an empty token if the answer is not valid JSON.
  std::string pair() {
    std::string typed = code_;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto got = test::exchange(port_, pair_request(typed));
    EXPECT_EQ(got.status, "200 OK") << got.body;
    auto doc = parse_json_strict(got.body);
    return doc ? doc->value("token", std::string()) : std::string();
  }

  // Runs the branch host's link in the background until it is in the registry.
  void link(const std::string& token) {
    branch::HostState state{fmt::format("http://127.0.0.1:{}", port_), token, branch_id_, "Taipei", 1};
    // The state is copied into the thread, as the local one ends with this function. end_ is
    // written by that thread, so it may be read only after host_ has been joined.
    host_ = std::thread([this, state] { end_ = branch::branch_host_session(branch_.file("veko.sqlite"), state); });
    // Waits at most 500 times 10 ms, about five seconds. The assertion below only leaves this
    // helper; the calling test goes on.
    for (int i = 0; i < 500 && !branch::find_branch_link(branch_id_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(branch::find_branch_link(branch_id_));
  }

  // Addresses behind a branch carry its id in front: for branch 1 the result starts with b1/
  // followed by the simulator's own address.
  std::string sim_address() const { return fmt::format("b{}/{}", branch_id_, sim_.address()); }

  test::ScopedEnv env_;
  test::TempDir head_, branch_;
  std::string head_db_;
  std::int64_t branch_id_ = 0;
  std::string code_;
  std::uint16_t port_ = 0;
  // Shared with the listener thread, which gets its own copy of the pointer.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread accept_, host_;
  branch::SessionEnd end_;
  sim::ControllerSim sim_{sim::Series::E, 1, "127.0.0.5"};
};

TEST_F(BranchLinkTest, PairedHostRelaysExchangesToItsController) {
  const std::string token = pair();
  ASSERT_EQ(token.size(), 64u);
  link(token);
  const auto frame = protocol::build_frame(1, protocol::cmd::kReadClock);
  auto reply = branch::branch_request(sim_address(), frame, 2s, server::ReplyMode::Frame, 0);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->end, server::LinkEnd::Complete);
  ASSERT_FALSE(reply->bytes.empty());
  EXPECT_EQ(reply->bytes[0], protocol::kShortStart);
  EXPECT_EQ(sim_.received_commands(), std::vector<std::uint8_t>{protocol::cmd::kReadClock});

  // The branch host refuses public targets; nothing reaches any controller.
  for (const char* target : {"8.8.8.8:1621", "172.32.0.1:1621", "100.64.0.1:1621"}) {
    auto r = branch::branch_request(fmt::format("b{}/{}", branch_id_, target), frame, 2s, server::ReplyMode::Frame, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "分店主機：分店只轉送到內網卡機位址");
    EXPECT_EQ(r.error().code, server::kNotSent);
  }
  // Still the one clock read from above, so none of the refused requests was passed on to the
  // simulator.
  EXPECT_EQ(sim_.received_commands().size(), 1u);

  // The code was used up.
  EXPECT_EQ(test::exchange(port_, pair_request(code_)).status, "403 Forbidden");
}

// A command that may have been carried out must not be reported as unsent, since repeating it
// could act twice. The simulator takes the command and stays silent, and the link is cut during
// the wait.
TEST_F(BranchLinkTest, LinkCutWhileWaitingIsAnOpenResult) {
  link(pair());
  auto faults = sim_.faults();
  faults.silent = true;
  sim_.set_faults(faults);
  // Filled by the caller thread and read only after its join, so it needs no lock.
  std::optional<Result<server::LinkReply>> got;
  std::thread caller([&] {
    got = branch::branch_request(sim_address(), protocol::build_frame(1, protocol::cmd::kAdvance), 3s,
                                 server::ReplyMode::Frame, 0);
  });
  // The cut has to come after the command reached the controller; any earlier and the request
  // might count as not sent. The loop is bounded at about five seconds, while the request itself
  // waits three.
  for (int i = 0; i < 500 && sim_.received_commands().empty(); ++i) std::this_thread::sleep_for(10ms);
  branch::kick_branch_link(branch_id_);
  caller.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message, "和分店主機的連線中斷；結果不明，不可自動重送");
  EXPECT_NE(got->error().code, server::kNotSent);
  // Joined here rather than in TearDown because end_ is read next.
  host_.join();
  ASSERT_TRUE(std::holds_alternative<branch::SessionFailed>(end_));
  EXPECT_EQ(std::get<branch::SessionFailed>(end_).text, "總公司關閉了連線");
  EXPECT_EQ(sim_.received_commands(), std::vector<std::uint8_t>{protocol::cmd::kAdvance}) << "sent once, never again";
  // With the link gone the request fails at once with a different message, which tells an offline
  // branch from an unknown result.
  auto offline = branch::branch_request(sim_address(), protocol::build_frame(1, protocol::cmd::kAdvance), 1s,
                                        server::ReplyMode::Frame, 0);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "分店主機目前沒有連線（分店離線）");
}

// Wrong, short and unknown credentials of one kind get the same answer, so the reply does not
// reveal which check failed. The token from pair() is valid, which leaves the missing Upgrade
// header as the only reason for the 400.
TEST_F(BranchLinkTest, Refusals) {
  const std::string token = pair();
  struct Case {
    std::string request, status, error;
  } cases[] = {
      {pair_request("ABCD-EFGH"), "403 Forbidden", "配對碼錯誤或已過期"},
      {pair_request("ABCDEFG"), "403 Forbidden", "配對碼錯誤或已過期"},
      {link_request(token.substr(0, 63)), "401 Unauthorized", "分店權杖無效，請重新配對"},
      {link_request(std::string(64, 'a')), "401 Unauthorized", "分店權杖無效，請重新配對"},
      {link_request(token, false), "400 Bad Request", "需要 WebSocket"},
      {"GET /branch/v1/other HTTP/1.1\r\nHost: h\r\n\r\n", "404 Not Found", "Not found"},
  };
  for (const auto& c : cases) {
    auto got = test::exchange(port_, c.request);
    EXPECT_EQ(got.status, c.status) << c.request;
    EXPECT_EQ(got.body, dump_compact(OrderedJson{{"ok", false}, {"error", c.error}})) << c.request;
  }

  // Uses up the process-wide link places and counts them, so the test does not depend on the
  // limit.
  int taken = 0;
  while (branch::take_branch_link_place()) ++taken;
  auto full = test::exchange(port_, link_request(token));
  EXPECT_EQ(full.status, "503 Service Unavailable");
  EXPECT_EQ(full.body, R"({"ok":false,"error":"分店連線數已達上限"})");
  // Gives back exactly what was taken; otherwise the handshake below would also end in 503, and so
  // would later tests.
  for (int i = 0; i < taken; ++i) branch::release_branch_link_place();

  // A hello of another protocol version is rejected and closed with 1008.
  web::Fd fd = test::connect_loopback(port_);
  ASSERT_TRUE(web::send_all(fd.get(), link_request(token)));
  const std::string hello = R"({"t":"hello","proto":2,"app":"9.9.9"})";
  // Frames from a client must be masked under RFC 6455, and any four bytes serve as the mask.
  ASSERT_TRUE(web::send_all(fd.get(), branch::encode_ws_frame(branch::kWsText, hello, std::array<std::uint8_t, 4>{9, 8, 7, 6})));
  std::string raw = test::read_all(fd.get());
  ASSERT_TRUE(raw.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << raw;
  // This is the value RFC 6455 derives from the sample key in link_request.
  EXPECT_NE(raw.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  std::string frames = raw.substr(raw.find("\r\n\r\n") + 4);
  // Parsing takes the frame off the front of frames, so the second call finds the close frame that
  // follows the rejection.
  auto reject = std::get<branch::WsFrame>(branch::parse_ws_frame(frames));
  EXPECT_EQ(reject.payload, R"({"t":"reject","reason":"分店主機版本不相容，請更新分店主機或總公司","proto":1})");
  auto close = std::get<branch::WsFrame>(branch::parse_ws_frame(frames));
  EXPECT_EQ(close.opcode, branch::kWsClose);
  EXPECT_EQ(close.payload, branch::ws_close_payload(1008));
}

// From 0 the wait becomes 1 and then doubles; after 32 the next step would be 64 and is held at
// 60. A link of two seconds does not count as long, while one of exactly 60 seconds brings the
// wait back to 1.
TEST(BranchHostLoop, BackoffDoublesToAMinuteAndResetsAfterALongLink) {
  std::int64_t b = 0;
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(b = branch::next_backoff(b, 2s));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(branch::next_backoff(60, 60s), 1);
}

TEST(BranchHostLoop, SixtyFifthRelayIsRefusedAtOnce) {
  auto queue = std::make_shared<branch::RelayQueue>();
  // Presets the counter to the limit instead of starting real exchanges.
  queue->in_flight = branch::kMaxRelays;
  auto m = *parse_json_strict(R"({"t":"x","id":5,"addr":"10.0.0.5:1621","pkt":"fgQBJCE=","ms":100,"until":"std"})");
  auto refused = branch::start_relayed_exchange(m, queue);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"t":"r","id":5,"sent":false,"kind":"other","msg":"分店主機同時處理的請求太多"})");
  // A refused relay neither takes nor gives back a place. An extra decrement here would let the
  // limit drift upwards with each refusal.
  EXPECT_EQ(queue->in_flight.load(), branch::kMaxRelays);
}

}  // namespace
}  // namespace veko::tunnel
