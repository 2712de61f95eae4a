// The branch link's framing and relay messages, and the relay over a link
// whose far end is a hand-driven writer.
#include "branch/wire.h"

#include <gtest/gtest.h>

#include <thread>

#include "branch/exchange.h"
#include "branch/links.h"
#include "branch/ws.h"
#include "core/base64.h"
#include "support/scoped_env.h"

namespace veko::branch {
namespace {

using server::LinkEnd;
using server::ReplyMode;

// Tests the branch link from the bottom up: WebSocket framing, device keys with a branch prefix,
// checks on relay requests, reading of relay replies, and last a full request over a registered
// link. In that last test a caller thread blocks in branch_request while the test thread reads the
// written frame, finds the waiting channel by its id and answers or cuts it. Throughout, failures
// known to precede sending carry kNotSent, while those with an unknown outcome must not, since
// callers use the difference to decide about sending again.
TEST(WsFrame, RoundTripsMaskedAndLongPayloads) {
  // The sizes sit on the edges of the three length encodings: up to 125 fits in the second header
  // byte, 126 to 65535 takes a 16-bit field, and 65536 needs the 64-bit one.
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    const std::string payload(size, 'a');
    std::string buf = encode_ws_frame(kWsText, payload, std::array<std::uint8_t, 4>{1, 2, 3, 4});
    buf += "x";  // the next frame's first byte stays
    auto parsed = parse_ws_frame(buf);
    ASSERT_TRUE(std::holds_alternative<WsFrame>(parsed)) << size;
    EXPECT_EQ(std::get<WsFrame>(parsed).payload, payload);
    EXPECT_EQ(buf, "x");
  }
}

TEST(WsFrame, RefusesFragmentsReservedBitsAndHugePayloads) {
  // 0x01 is a text frame without the final bit, and 0xC1 has a reserved bit set. The last header
  // announces 0x00040001 = 262145 bytes, one more than 256 KiB, and is refused although none of
  // its payload has arrived.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("\x01\x00", 2), "不支援分段或擴充的訊框"},
      {std::string("\xC1\x00", 2), "不支援分段或擴充的訊框"},
      {std::string("\x81\x7F\x00\x00\x00\x00\x00\x04\x00\x01", 10), "訊框過大"},
  };
  for (auto& c : cases) {
    auto parsed = parse_ws_frame(c.bytes);
    ASSERT_TRUE(std::holds_alternative<WsProtocolError>(parsed));
    EXPECT_EQ(std::get<WsProtocolError>(parsed).message, c.error);
  }
  // Four of the frame's seven bytes: two of header and two of payload. The parser must leave them
  // in the buffer, so that the next read can be appended and parsing tried again.
  std::string partial = encode_ws_frame(kWsText, "hello").substr(0, 4);
  EXPECT_TRUE(std::holds_alternative<WsNeedMore>(parse_ws_frame(partial)));
  EXPECT_EQ(partial.size(), 4u);
}

TEST(WsFrame, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The prefix is the letter b, a positive decimal number and a slash. Zero, negative and
// non-numeric ids are refused, as is a plain address without a prefix.
TEST(BranchKey, PrefixRules) {
  EXPECT_FALSE(parse_branch_device_key("b0/10.0.0.5:1621"));
  EXPECT_FALSE(parse_branch_device_key("b-2/10.0.0.5:1621"));
  EXPECT_FALSE(parse_branch_device_key("bx/10.0.0.5:1621"));
  EXPECT_FALSE(parse_branch_device_key("10.0.0.5:1621"));
  // An empty device key still parses here, so code that needs an address has to check for it
  // separately.
  auto empty = parse_branch_device_key("b12/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->branch_id, 12);
  EXPECT_EQ(empty->device_key, "");
}

// The defaults form an acceptable request, so each table row spoils a single field and its refusal
// can be traced to that field.
OrderedJson request(std::string addr, std::string pkt = "fgUBAgME", OrderedJson ms = 3000u, std::string until = "std") {
  return OrderedJson{{"t", "x"}, {"id", 7u}, {"addr", addr}, {"pkt", pkt}, {"ms", ms}, {"until", until}};
}

// A refusal arrives as ready-made JSON reply text in the error, so its message is read from the
// msg field, not from an error object.
std::string refusal_of(const OrderedJson& m) {
  auto r = check_relay_request(m);
  if (r) return "accepted";
  return parse_json_strict(r.error())->at("msg").get<std::string>();
}

TEST(RelayRequest, BranchHostChecks) {
  test::ScopedEnv loopback;
  // Set explicitly, so that the loopback refusal below does not depend on the environment the
  // tests run in.
  loopback.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "0");
  struct Case {
    OrderedJson message;
    std::string msg;
  } cases[] = {
      {request("192.168.1.20:1621"), "accepted"},
      {request("172.20.0.9:1621"), "accepted"},
      {request("[fd00::5]:1621"), "accepted"},
      {request("8.8.8.8:1621"), "分店只轉送到內網卡機位址"},
      {request("172.32.0.1:1621"), "分店只轉送到內網卡機位址"},
      {request("100.64.0.1:1621"), "分店只轉送到內網卡機位址"},
      {request("127.0.0.5:1621"), "不可使用本機迴路位址（127.x.x.x、::1）"},
      {request(""), "卡機位址不是 IP:Port"},
      {request("10.0.0.5:1621", "***"), "封包格式錯誤"},
      {request("10.0.0.5:1621", ""), "封包是空的"},
      {request("10.0.0.5:1621", "AQID"), "不是卡機協定封包"},
      {request("10.0.0.5:1621", "/wBapQ=="), "accepted"},
      {request("10.0.0.5:1621", "fgUBAgME", 0u), "缺少逾時"},
      {request("10.0.0.5:1621", "fgUBAgME", 100u, "h_open:256"), "不認得的收取方式"},
      {OrderedJson{{"t", "x"}}, "缺少編號"},
  };
  for (auto& c : cases) EXPECT_EQ(refusal_of(c.message), c.msg) << c.message.dump();
  // A timeout that is too long is cut to 30 seconds, not refused, whereas zero is refused above.
  // The number after h_open: becomes the node: 3 is taken, 256 was not recognised.
  auto capped = check_relay_request(request("10.0.0.5:1621", "fgUBAgME", 45000u, "h_open:3"));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->timeout.count(), 30'000);
  EXPECT_EQ(capped->mode, ReplyMode::StatusScan);
  EXPECT_EQ(capped->node, 3);
}

TEST(RelayRequest, LoopbackWhileAdmitted) {
  test::ScopedEnv loopback;
  loopback.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
  EXPECT_EQ(refusal_of(request("127.0.0.5:1621")), "accepted");
}

TEST(RelayReply, OutcomesAndErrorsRoundTrip) {
  // A timeout is a successful result with no bytes and its own end value, not an error, and it
  // must stay so after crossing the link.
  server::LinkReply timed{{}, LinkEnd::TimedOut, std::nullopt};
  auto back = read_relay_reply(*parse_json_strict(relay_reply_json(1, timed)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->bytes.empty());
  EXPECT_EQ(back->end, LinkEnd::TimedOut);

  // The not_sent code travels as kind "refused" and is turned back into kNotSent by the reader,
  // which also puts the branch host's name for itself in front of the message.
  Result<server::LinkReply> refused = fail("無法連線 10.0.0.5:1621：Connection refused (os error 111)", "not_sent");
  const auto text = relay_reply_json(2, refused);
  EXPECT_EQ(parse_json_strict(text)->at("kind"), "refused");
  auto not_sent = read_relay_reply(*parse_json_strict(text));
  ASSERT_FALSE(not_sent);
  EXPECT_EQ(not_sent.error().code, server::kNotSent);
  EXPECT_EQ(not_sent.error().message, "分店主機：無法連線 10.0.0.5:1621：Connection refused (os error 111)");

  // An unknown end value, undecodable bytes and missing fields all leave open whether the device
  // acted on the packet. The error must therefore not carry kNotSent, which would invite a second
  // send.
  for (const char* bad : {R"({"t":"r","id":3,"sent":true,"bytes":"","end":"later"})",
                          R"({"t":"r","id":3,"sent":true,"bytes":"***","end":"done"})",
                          R"({"t":"r","id":3,"sent":true})"}) {
    auto r = read_relay_reply(*parse_json_strict(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "分店主機的回覆無法辨識；結果不明，不可自動重送");
    EXPECT_NE(r.error().code, server::kNotSent);
  }
}

// A link whose "far end" is this test: it reads the written request frame.
struct HandLink {
  // Guards frames, which the writer fills on the caller's thread while the test thread polls
  // take_request.
  std::mutex mutex;
  std::vector<std::string> frames;
  bool fail_writes = false;
  BranchLink link;
  explicit HandLink(std::int64_t branch) {
    link.writer = std::make_shared<LinkWriter>();
    // The lambda captures this, so the object has to stay in place for as long as the link can be
    // written to.
    link.writer->write = [this](std::string_view f) -> Result<void> {
      std::lock_guard lock(mutex);
      if (fail_writes) return fail("broken");
      frames.emplace_back(f);
      return {};
    };
    link.pending = std::make_shared<PendingReplies>();
    link.close = std::make_shared<std::atomic<bool>>(false);
    link.number = next_link_number();
    // Registered last, once the writer, pending replies, close flag and number are set, because
    // from here on branch_request can find the link by its branch id.
    insert_branch_link(branch, link);
  }
  // Returns the oldest written frame's JSON, or nothing if no frame is there yet, so callers can
  // poll. The frame is copied first because parsing consumes its buffer.
  std::optional<OrderedJson> take_request() {
    std::lock_guard lock(mutex);
    if (frames.empty()) return std::nullopt;
    std::string buf = frames.front();
    frames.erase(frames.begin());
    return *parse_json_strict(std::get<WsFrame>(parse_ws_frame(buf)).payload);
  }
};

TEST(BranchRequest, RelaysOverTheLinkAndEndsOpenWhenItBreaks) {
  const std::vector<std::uint8_t> frame{0x7E, 0x04, 0x01, 0x02, 0x03};
  // Without a registered link nothing can have left this host, which is why this failure carries
  // kNotSent.
  auto offline = branch_request("b41/10.0.0.5:1621", frame, std::chrono::seconds(1), ReplyMode::Frame, 0);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "分店主機目前沒有連線（分店離線）");
  EXPECT_EQ(offline.error().code, server::kNotSent);

  HandLink hand(41);
  std::optional<Result<server::LinkReply>> answered;
  // branch_request blocks until an answer comes, so it runs on its own thread while this one plays
  // the branch host.
  std::thread caller([&] { answered = branch_request("b41/10.0.0.5:1621", frame, std::chrono::seconds(45), ReplyMode::Frame, 0); });
  std::optional<OrderedJson> sent;
  while (!(sent = hand.take_request())) std::this_thread::yield();
  EXPECT_EQ(sent->at("addr"), "10.0.0.5:1621");
  // The caller asked for 45 seconds; the request already carries the 30 second cap when it is
  // written.
  EXPECT_EQ(sent->at("ms"), 30000);
  EXPECT_EQ(sent->at("pkt"), base64_encode(std::string("\x7E\x04\x01\x02\x03", 5)));
  // The id read from the frame is the key under which the caller's reply channel waits.
  auto channel = hand.link.pending->take(sent->at("id").get<std::uint64_t>());
  ASSERT_TRUE(channel);
  channel->deliver(R"({"t":"r","id":1,"sent":true,"bytes":"fgQ=","end":"done"})");
  // The join has to come before answered is read, as the other thread writes it.
  caller.join();
  ASSERT_TRUE(*answered);
  EXPECT_EQ((**answered).bytes, (std::vector<std::uint8_t>{0x7E, 0x04}));

  std::thread cut([&] { answered = branch_request("b41/10.0.0.5:1621", frame, std::chrono::seconds(3), ReplyMode::Frame, 0); });
  while (!hand.take_request()) std::this_thread::yield();
  // The request was taken off the link first, so the break falls after sending and the outcome is
  // unknown.
  hand.link.pending->close_all();
  cut.join();
  ASSERT_FALSE(*answered);
  EXPECT_EQ(answered->error().message, "和分店主機的連線中斷；結果不明，不可自動重送");
  EXPECT_NE(answered->error().code, server::kNotSent);

  // No caller thread is running at this point, so the flag can be changed without the lock.
  hand.fail_writes = true;
  auto unwritten = branch_request("b41/10.0.0.5:1621", frame, std::chrono::seconds(3), ReplyMode::Frame, 0);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().message, "送往分店主機時連線中斷；結果不明，不可自動重送");
  // The link table is shared by the process, so the entry is taken out before hand is destroyed.
  remove_branch_link(41, hand.link.number);
}

}  // namespace
}  // namespace veko::branch
