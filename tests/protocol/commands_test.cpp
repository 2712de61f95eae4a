/*
 * Pins the byte formats exchanged with the controllers and the text forms of cards and names.
 * Command builders are compared with expected bytes, and the clock and option bits are also read
 * back to show that both directions agree. Event and status frames are decoded from hand-written
 * bytes. The remaining cases cover typed card numbers and Big5 text, including malformed input.
 */
#include <gtest/gtest.h>

#include "protocol/big5.h"
#include "protocol/card.h"
#include "protocol/commands.h"
#include "protocol/events.h"

namespace veko::protocol {
namespace {

// Nine records are the most one frame takes. The length byte 239 is the 235 data bytes plus 4.
TEST(Commands, PersonBatchLimitsAndLayout) {
  std::vector<CtrlUser> nine(9);
  auto f = build_persons_frame(1, nine);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[1], 239);  // 9 x 26 + 1 data bytes
  EXPECT_EQ(build_persons_frame(1, std::vector<CtrlUser>(10)).error().message, "人員批次筆數必須為 1~9");

  CtrlUser u;
  u.user_addr = 0x0102;
  u.card_tag = 0x0012D687;
  u.pin = 1234;
  u.roveva_mode = 2;
  u.guest = true;
  u.zone = 0x45;
  u.doors = 0x8001;
  u.expire = {26, 12, 31};
  u.level = 1;
  u.zone2 = 3;
  u.antipassback = true;
  // Numbers are stored high byte first: pin 1234 becomes 04 D2 and card 0x0012D687 becomes 00 12
  // D6 87. Only the low bits of zone 0x45 remain, as 05.
  const std::array<std::uint8_t, 26> want{0x01, 0x02, 0, 0, 0, 0, 0x00, 0x12, 0xD6, 0x87, 0, 0, 0x04,
                                          0xD2, 0x82, 0x05, 0x80, 0x01, 26, 12, 31, 0x43, 0x80, 0, 0, 0};
  EXPECT_EQ(person_record_e(u), want);
}

// Six names from 65530 end at 65535, the largest 16-bit position; a seventh would pass it.
// Independently, a batch holds at most 15 names. Names longer than 16 bytes are cut and shorter
// ones filled with spaces.
TEST(Commands, NameBatchLimitsAndPadding) {
  EXPECT_TRUE(build_names_frame(1, 65530, std::vector<Name16>(6)));
  EXPECT_EQ(build_names_frame(1, 65530, std::vector<Name16>(7)).error().message, "姓名批次超出用戶位置範圍");
  EXPECT_EQ(build_names_frame(1, 1, std::vector<Name16>(16)).error().message, "姓名批次筆數必須為 1~15");
  const Bytes twenty(20, 'a');
  Name16 cut;
  cut.fill('a');
  EXPECT_EQ(pad_name16(twenty), cut);
  auto three = pad_name16(Bytes{'a', 'b', 'c'});
  EXPECT_EQ(std::count(three.begin(), three.end(), 0x20), 13);
}

TEST(Commands, ClockBytes) {
  auto d = date_from_ymd(2026, 1, 4);
  // The time is passed as seconds since midnight. The final 1 is the weekday: 4 January 2026 is a
  // Sunday.
  auto c = controller_clock_bytes(*d, 8 * 3600 + 5 * 60 + 9);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (ControllerClock{26, 1, 4, 8, 5, 9, 1}));
  const Bytes frame = build_set_clock_frame(1, *c);
  // Dropping 4 leading and 2 trailing bytes leaves the clock data, which starts with the seconds
  // and ends with the year, 0x1A for 26. A reply has the same seven bytes after one leading byte.
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.end() - 2), (Bytes{0x09, 0x05, 0x08, 0x01, 0x04, 0x01, 0x1A}));
  EXPECT_FALSE(controller_clock_bytes(*date_from_ymd(1999, 12, 31), 0));
  auto parsed = parse_clock_reply(Bytes{1, 0x09, 0x05, 0x08, 0x01, 0x04, 0x01, 0x1A});
  EXPECT_EQ(parsed, c);
  EXPECT_FALSE(parse_clock_reply(Bytes{1, 2, 3}));
}

// The block follows one leading byte, so 50 bytes in total are too few and 51 suffice. Block
// offset n is therefore data[1 + n].
TEST(Commands, OptionsBlockNeedsFiftyBytes) {
  EXPECT_FALSE(parse_options_block(Bytes(50, 0)));
  Bytes data(51, 0);
  data[1] = 0xC1;
  data[1 + 42] = 3;
  auto o = parse_options_block(data);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->type_byte, 0xC1);
  EXPECT_EQ(o->uart2_mode, 1);
  EXPECT_EQ(o->block.size(), 50u);
}

// Bit 2 belongs to no flag: packing carries 0x04 over from the old byte, giving 0x81 | 0x04 =
// 0x85, and unpacking ignores it. The second byte keeps 0xF8 in the same way.
TEST(Commands, OptionBitsKeepTheBitsThatAreNotFlags) {
  DoorFlags f{};
  f[0] = true;  // bit 7
  f[6] = true;  // bit 0
  f[9] = true;  // second byte bit 0
  EXPECT_EQ(pack_option_bits(f, 0x04), 0x85);
  EXPECT_EQ(pack_option_bits(f, 0x00), 0x81);
  EXPECT_EQ(pack_option_bits2(f, 0xF8), 0xF9);
  EXPECT_EQ(unpack_option_bits(0x85, 0xF9), f);
}

// Entries are month and day pairs, and unused ones stay zero. Seven frames of 16 entries and one
// of 8 carry 120 entries, or 240 bytes.
TEST(Commands, HolidayBlockChunks) {
  auto block = build_holidays_h({{1, 1}, {12, 25}}, 2);
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(block[3], 25);
  EXPECT_EQ(block[4], 0);
  auto frames = holiday_chunk_frames_h(1, block);
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[1][4], 16);  // first entry index of chunk 1
  EXPECT_EQ(frames[1][5], 16);
  EXPECT_EQ(frames[7][5], 8);  // the last chunk holds 16 bytes
  EXPECT_EQ(frames[7].size(), 4u + 2 + 16 + 2);
}

TEST(Events, DecodesRecordAndStatus) {
  ControllerFrame f{0, 11, Bytes(20, 0)};
  EXPECT_FALSE(decode_event_record(f));
  // The card number is split: 00 12 comes before the two FF bytes and D6 87 after them. One byte
  // fewer, as in the frame above, is refused.
  f.data = {3, 0, 5, 7, 2, 9, 3, 26, 1, 0x00, 0x2A, 0, 0, 0, 0, 0x00, 0x12, 0xFF, 0xFF, 0xD6, 0x87};
  auto e = decode_event_record(f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->card_tag, 0x0012D687u);
  EXPECT_EQ(e->user_addr, 42);
  EXPECT_EQ(event_time_text(*e), "2026-03-09 07:05:00");
  EXPECT_EQ(format_event_clock_text(*e), "2026-03-09");
  EXPECT_EQ(event_time_hhmm(*e), "07:05");
  EXPECT_EQ(card_site_code_text(0x0012D687), "18:54919");
  EXPECT_EQ(card_site_code_text(0x00010001), "1:00001");

  // The three counters take three bytes each, high byte first: 00 01 00 is 256. Only code 3 with
  // exactly 15 bytes is accepted.
  ControllerFrame s{0, 3, {0, 0, 2, 0, 1, 0, 0, 0, 0xFF, 1, 2, 3, 4, 5, 6}};
  auto q = decode_queue_status(s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->event_count, 2u);
  EXPECT_EQ(q->in_ptr, 256u);
  EXPECT_EQ(q->out_ptr, 255u);
  for (auto bad : {ControllerFrame{0, 3, Bytes(14, 0)}, ControllerFrame{0, 3, Bytes(16, 0)},
                   ControllerFrame{0, 4, Bytes(15, 0)}})
    EXPECT_FALSE(decode_queue_status(bad)) << bad.data.size() << " code " << int(bad.code);
}

// A tag is site x 65536 + card, so 12:345 is 12 x 65536 + 345 = 786777. In ABA mode the ten digits
// are one number instead: 1200345 = 18 x 65536 + 20697. Full-width digits and colons are accepted
// too.
TEST(Cards, ParsesTypedCardNumbers) {
  struct Case {
    const char* in;
    bool aba;
    std::uint32_t tag;
    const char* text;
  };
  const Case ok[] = {
      {"１２：３４５", false, 786777, "12:00345"},
      {"0001200345", false, 786777, "12:00345"},
      {"0001200345", true, 1200345, "18:20697"},
      {"12 - 345", false, 786777, "12:00345"},
  };
  for (const auto& c : ok) {
    auto r = parse_card_number(c.in, c.aba);
    ASSERT_TRUE(r && *r) << c.in;
    EXPECT_EQ((*r)->tag, c.tag) << c.in;
    EXPECT_EQ((*r)->text, c.text) << c.in;
  }
  const std::pair<const char*, const char*> errors[] = {
      {"12:345:6", "場碼與卡號各須為 0～65535 的數字"},
      {"65536:1", "場碼與卡號各須為 0～65535 的數字"},
      {"65535:65535", "卡號不可為 0:00000 或 65535:65535"},
      {"123456789", "卡號請輸入「場碼:卡號」，或連打 10 碼（前 5 碼場碼、後 5 碼卡號）"},
      {"12a45", "卡號只能輸入數字"},
      {"9999900001", "前 5 碼場碼與後 5 碼卡號都不可超過 65535（這張若是 ABA 10 碼卡號，請改用「場碼:卡號」輸入）"},
  };
  for (const auto& [in, msg] : errors) {
    auto r = parse_card_number(in, false);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message, msg) << in;
  }
  // The largest 32-bit value equals 65535:65535, so it is excluded just like zero.
  for (const char* in : {"4294967295", "0"})
    EXPECT_EQ(parse_card_number(in, true).error().message, "ABA 卡號（32bits）須為 1～4294967294 的數字") << in;
  // Blank input, even a full-width space, succeeds without a card, so callers must test the inner
  // optional as well.
  auto blank = parse_card_number("　 ", false);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
}

TEST(Big5, EncodesWithTheWhatwgIndex) {
  const std::pair<const char*, Bytes> cases[] = {
      {"王小明", {0xA4, 0xFD, 0xA4, 0x70, 0xA9, 0xFA}},
      {"A1", {'A', '1'}},
      {"€", {0xA3, 0xE1}},         // the euro sign only the WHATWG index carries
      {"╞", {0xF9, 0xE9}},         // U+255E takes the last of its two pointers
      {"😀", {'&', '#', '1', '2', '8', '5', '1', '2', ';'}},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(encode_big5(text), bytes) << text;
    // The emoji has no Big5 code and is written as a numeric character reference, which decoding
    // would not turn back.
    if (std::string_view(text) != "😀") {
      EXPECT_EQ(decode_big5(bytes), text) << text;
    }
  }
}

// A byte order mark overrides Big5: the first three cases are read as UTF-8, UTF-16 little endian
// and UTF-16 big endian.
TEST(Big5, DecodesMarksAndMalformedBytes) {
  EXPECT_EQ(decode_big5(Bytes{0xEF, 0xBB, 0xBF, 'h', 'i'}), "hi");
  EXPECT_EQ(decode_big5(Bytes{0xFF, 0xFE, 'h', 0}), "h");
  EXPECT_EQ(decode_big5(Bytes{0xFE, 0xFF, 0, 'h'}), "h");
  EXPECT_EQ(decode_big5(Bytes{0x88, 0x62}), "\xC3\x8A\xCC\x84");  // two code points
  // The literal is split because "0" is a hex digit and would otherwise be absorbed into the \xBD
  // escape.
  EXPECT_EQ(decode_big5(Bytes{0xA4, 0x30}), "\xEF\xBF\xBD" "0");  // bad trail, ASCII read again
  EXPECT_EQ(decode_big5(Bytes{0xA4}), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_big5(Bytes{0x80}), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace veko::protocol
