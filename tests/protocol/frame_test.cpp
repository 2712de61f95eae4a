/*
 * Pins the byte layout of controller frames from both sides: the builders are compared with fixed
 * bytes, and the parser is fed good and damaged replies. A short frame is 0x7E, one length byte,
 * destination, code, data, XOR and SUM; the extended form has four start bytes and two length
 * bytes. Each parse case sets either a frame or an error, and the error carries the numbers that
 * its message prints.
 */
#include <gtest/gtest.h>

#include "protocol/frame.h"

namespace veko::protocol {
namespace {

using K = FrameError::Kind;

TEST(Frame, BuildsShortAndExtendedFrames) {
  // The length byte counts what follows it: destination, code, XOR and SUM make 4. XOR starts from
  // 0xFF, so 0xFF ^ 0x01 ^ 0x18 = 0xE6, and SUM includes the XOR byte: 0x01 + 0x18 + 0xE6 = 0xFF.
  EXPECT_EQ(build_frame(1, 0x18), (Bytes{0x7E, 0x04, 0x01, 0x18, 0xE6, 0xFF}));
  Bytes data(384, 0x00);
  auto ext = build_extended_frame(1, data);
  ASSERT_TRUE(ext);
  // 384 data bytes plus 4 give a length of 388 = 0x0184, high byte first; the six bytes before the
  // counted part make 394.
  EXPECT_EQ(ext->size(), 394u);
  EXPECT_EQ((*ext)[4], 0x01);
  EXPECT_EQ((*ext)[5], 0x84);
  auto back = parse_frame(*ext);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dest, 1);
  EXPECT_EQ(back->code, 0x8F);
  EXPECT_EQ(back->data, data);
  // 65532 + 4 is one more than two length bytes can hold. The error reports data plus 2.
  auto too_long = build_extended_frame(1, Bytes(65532, 0));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().a, 65534u);
}

struct ParseCase {
  const char* name;
  Bytes in;
  std::optional<ControllerFrame> frame;
  std::optional<FrameError> error;
};

// TooShort carries the received byte count or, if the declared length is below 4, that length. A
// first byte other than 0x7E is held to the extended minimum of ten bytes, so 0x7F gives TooShort
// at seven bytes and BadHeader at ten. Truncated holds needed, then received: 0x10 + 2 = 18
// against 6.
TEST(Frame, ParsesRepliesByteForByte) {
  const Bytes ack{0x7E, 0x05, 0x00, 0x04, 0x01, 0xFA, 0xFF};
  Bytes ack_trailing = ack;
  ack_trailing.insert(ack_trailing.end(), {0x11, 0x22});
  Bytes bad_xor = ack;
  bad_xor[5] = 0xFB;
  Bytes bad_sum = ack;
  bad_sum[6] = 0x00;
  const Bytes ext_empty{0xFF, 0x00, 0x5A, 0xA5, 0x00, 0x04, 0x00, 0x03, 0xFC, 0xFF};
  const ParseCase cases[] = {
      {"ack", ack, ControllerFrame{0, 4, {0x01}}, std::nullopt},
      {"trailing bytes dropped", ack_trailing, ControllerFrame{0, 4, {0x01}}, std::nullopt},
      {"five bytes", Bytes{0x7E, 0x05, 0, 4, 1}, std::nullopt, FrameError{K::TooShort, 5}},
      {"L of 3", Bytes{0x7E, 0x03, 0, 0, 0, 0}, std::nullopt, FrameError{K::TooShort, 3}},
      {"bad header", Bytes{0x7F, 0x05, 0, 4, 1, 0xFA, 0xFF, 0, 0, 0}, std::nullopt, FrameError{K::BadHeader, 0x7F}},
      {"unknown start of 7 bytes", Bytes{0x7F, 0x05, 0, 4, 1, 0xFA, 0xFF}, std::nullopt, FrameError{K::TooShort, 7}},
      {"truncated", Bytes{0x7E, 0x10, 1, 2, 3, 4}, std::nullopt, FrameError{K::Truncated, 18, 6}},
      {"xor", bad_xor, std::nullopt, FrameError{K::XorMismatch, 0xFA, 0xFB}},
      {"sum", bad_sum, std::nullopt, FrameError{K::SumMismatch, 0xFF, 0x00}},
      {"empty", Bytes{}, std::nullopt, FrameError{K::TooShort, 0}},
      {"extended of 9", Bytes{0xFF, 0x00, 0x5A, 0xA5, 0, 4, 0, 3, 0}, std::nullopt, FrameError{K::TooShort, 9}},
      {"extended empty data", ext_empty, ControllerFrame{0, 3, {}}, std::nullopt},
      {"extended bad magic", Bytes{0xFF, 0x01, 0x5A, 0xA5, 0, 4, 0, 3, 0xFC, 0xFF}, std::nullopt,
       FrameError{K::BadHeader, 0xFF}},
      {"extended D of 3", Bytes{0xFF, 0x00, 0x5A, 0xA5, 0, 3, 0, 3, 0xFC, 0xFF}, std::nullopt,
       FrameError{K::TooShort, 3}},
  };
  for (const auto& c : cases) {
    auto r = parse_frame(c.in);
    if (c.frame) {
      ASSERT_TRUE(r) << c.name << ": " << (r ? "" : frame_error_debug(r.error()));
      EXPECT_EQ(*r, *c.frame) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << frame_error_debug(r.error());
    }
  }
}

TEST(Frame, ErrorTexts) {
  const std::pair<FrameError, std::string> cases[] = {
      {{K::TooShort, 5}, "封包過短：5 bytes"},
      {{K::BadHeader, 0x7F}, "錯誤標頭 0x7F（預期 0x7E）"},
      {{K::Truncated, 18, 6}, "封包不完整：需 18 bytes，收到 6"},
      {{K::XorMismatch, 0xFA, 0x0B}, "XOR 校驗不符：計算 FA 收到 0B"},
      {{K::SumMismatch, 0xFF, 0x00}, "SUM 校驗不符：計算 FF 收到 00"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(frame_error_text(e), text) << frame_error_debug(e);
}

TEST(Frame, AckAndExpectedLength) {
  EXPECT_TRUE(is_ack_reply(Bytes{0x7E, 0x05, 0x00, 0x04, 0x01, 0xFA, 0xFF}));
  EXPECT_FALSE(is_ack_reply(build_frame(1, 4, Bytes{1})));  // destination 1
  EXPECT_FALSE(is_ack_reply(Bytes{0x7E, 0x05, 0x00, 0x04, 0x01, 0xFA}));
  // The total is 9 + 2 = 11 for a short frame and 0x0180 + 6 = 390 for an extended one. There is
  // no answer until the length bytes have arrived.
  const std::pair<Bytes, std::optional<std::size_t>> cases[] = {
      {{0x7E}, std::nullopt},
      {{0x7E, 0x09}, 11},
      {{0xFF, 0x00, 0x5A, 0xA5, 0x01, 0x80}, 390},
      {{0xFF, 0x00, 0x5A, 0xA5, 0x01}, std::nullopt},
      {{0x00, 0x05}, std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(frame_length_from_header(in), want) << hex_bytes(in);
}

}  // namespace
}  // namespace veko::protocol
